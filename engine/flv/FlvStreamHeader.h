#pragma once
// The 9-byte head of an FLV file as it was read: signature "FLV", version,
// stream type (the flags byte), and the header size (always 9). The raw
// bytes are kept so that the seek service can copy them in front of what it
// serves.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace flv {

// Version byte: 1, or UNKNOWN (code 0) for any other value.
enum class FlvStreamVersion : int32_t { UNKNOWN = 0, V1 = 1 };
FlvStreamVersion flvStreamVersionOf(int32_t code);
std::string toString(FlvStreamVersion version);

// Flags byte: 1 video, 4 audio, 5 both.
enum class FlvStreamType : int32_t { VIDEO = 1, AUDIO = 4, AUDIO_VIDEO = 5 };
std::optional<FlvStreamType> flvStreamTypeOf(int32_t code);
std::string toString(FlvStreamType type);

class FlvStreamHeader {
public:
    static constexpr int32_t SIZE = 9;

    explicit FlvStreamHeader(const std::array<uint8_t, SIZE>& bytes) : buf_(bytes) {}

    const uint8_t* getBuf() const { return buf_.data(); }
    int32_t getBufOff() const { return 0; }
    const std::array<uint8_t, SIZE>& getBytes() const { return buf_; }

    std::string getSignature() const;
    FlvStreamVersion getStreamVersion() const;
    // The reader refuses a header whose type byte is none of the three, so
    // a header it returned always has one.
    std::optional<FlvStreamType> getStreamType() const;

private:
    std::array<uint8_t, SIZE> buf_;
};

}  // namespace flv
