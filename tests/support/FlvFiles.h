#pragma once
// FLV files and FLM seek indexes built in memory, for the tests of the media
// readers and of the seek service.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

inline void appendBigEndian(std::string& out, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// An FLV file: the 9-byte header, then tag records.
class FlvFile {
public:
    explicit FlvFile(uint8_t streamType = 5) {
        bytes_ = "FLV";
        bytes_ += '\x01';
        bytes_ += static_cast<char>(streamType);
        appendBigEndian(bytes_, 9, 4);
    }
    // One record: the previous tag's size, the 11-byte tag head and body
    // (for audio and video the body's first byte is its flags byte).
    FlvFile& tag(uint8_t type, const std::string& body, uint32_t timestamp = 0) {
        appendBigEndian(bytes_, previousTagSize_, 4);
        bytes_ += static_cast<char>(type);
        appendBigEndian(bytes_, body.size(), 3);
        appendBigEndian(bytes_, timestamp & 0xFFFFFF, 3);
        bytes_ += static_cast<char>((timestamp >> 24) & 0xFF);
        appendBigEndian(bytes_, 0, 3);
        offsets_.push_back(bytes_.size() - 15);
        bytes_ += body;
        previousTagSize_ = static_cast<uint32_t>(11 + body.size());
        return *this;
    }
    FlvFile& meta(const std::string& body) { return tag(18, body); }
    FlvFile& video(const std::string& body, uint32_t timestamp) { return tag(9, body, timestamp); }
    FlvFile& audio(const std::string& body, uint32_t timestamp) { return tag(8, body, timestamp); }
    // Video tags of the given body length until the file has at least
    // `length` bytes; the last tag is cut so the file has exactly that many.
    FlvFile& fillTo(size_t length, size_t bodyLength = 4000) {
        uint32_t ts = 0;
        while (bytes_.size() + 15 + bodyLength <= length) {
            std::string body(bodyLength, static_cast<char>('a' + (offsets_.size() % 26)));
            body[0] = 0x12;
            video(body, ts += 40);
        }
        if (bytes_.size() < length) bytes_.append(length - bytes_.size(), 'z');
        return *this;
    }

    const std::string& bytes() const { return bytes_; }
    // The offset of each record (its previous-tag-size field).
    const std::vector<size_t>& offsets() const { return offsets_; }

private:
    std::string bytes_;
    std::vector<size_t> offsets_;
    uint32_t previousTagSize_ = 0;
};

// An FLM index: the 24-byte head, then (position, timestamp) entries.
inline std::string flmIndex(uint32_t totalTime, int32_t firstNonMetaPos,
                            const std::vector<std::pair<int64_t, uint32_t>>& entries, uint64_t fileSize = 0,
                            uint8_t version = 1, const char* signature = "FLM") {
    std::string out(signature, 3);
    out += static_cast<char>(version);
    appendBigEndian(out, totalTime, 3);
    appendBigEndian(out, 0, 5);
    appendBigEndian(out, static_cast<uint32_t>(firstNonMetaPos), 4);
    appendBigEndian(out, fileSize, 8);
    for (const auto& [pos, ts] : entries) {
        appendBigEndian(out, static_cast<uint64_t>(pos), 8);
        appendBigEndian(out, ts, 3);
    }
    return out;
}

}  // namespace testsupport
