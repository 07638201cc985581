#pragma once
// One record of a DIME message (Direct Internet Message Encapsulation), read
// from the message's stream: a 12-byte big-endian header, then the options,
// the identifier and the type, each padded to a multiple of four bytes, then
// the payload and its padding.
//
// The header is read by extract; the payload stays in the stream until it is
// taken with getPayload, once, as a stream bounded by the data length that
// also skips the padding after the data once the data is read (or when it is
// closed), so that the message's stream then stands at the next header.
// Identifier and type are kept as bytes and read as text byte for byte.

#include "io/FiniteInputStream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
class InputStream;
}

namespace dime {

class DimeRecord {
public:
    // How the record's type is to be read.
    class TypeNameFormat {
    public:
        static const TypeNameFormat UNCHANGED;
        static const TypeNameFormat MEDIA_TYPE;
        static const TypeNameFormat URI;
        static const TypeNameFormat UNKNOWN;
        static const TypeNameFormat NONE;

        // platform::IllegalArgumentException "unrecognized value: " + value
        // outside 0..4.
        static const TypeNameFormat& valueOf(int32_t value);

        int32_t getValue() const { return value_; }
        // "unchanged", "media_type", "uri", "unknown", "none".
        std::string toString() const { return text_; }
        bool operator==(const TypeNameFormat& other) const { return value_ == other.value_; }
        int32_t hashCode() const { return value_; }

    private:
        TypeNameFormat(int32_t value, const char* text) : value_(value), text_(text) {}
        int32_t value_;
        const char* text_;
    };

    // The payload: the first data-length bytes of the message's stream, then
    // its end; once they are read, the padding after them is skipped.
    class SafeFiniteInputStream : public io::FiniteInputStream {
    public:
        // platform::IllegalArgumentException "count must be >= 0" for a
        // negative data length.
        SafeFiniteInputStream(std::shared_ptr<platform::InputStream> in, int64_t dataLength);

        using io::FiniteInputStream::read;
        int32_t read(uint8_t* b, int32_t off, int32_t len) override;
        int64_t skip(int64_t n) override;
        // Skips the data still unread and the padding; the message's stream
        // stays open for the next record. platform::EOFException "Expected "
        // + n + ", got " + m when the stream ends first.
        void close() override;
        // Skips the padding once no data byte is left.
        void checkDone();
        // Data or padding bytes still unread.
        bool isDone();

    private:
        void skipUnderlying(int64_t n);

        std::mutex lock_;
        int64_t pad_;
    };

    // Reads one record header. platform::IOException "Unexpected end of
    // stream", "Unparsable Version: " + version, "Reserved header space must
    // be all zero", "unexpected end of stream" (a length cut short);
    // platform::IllegalArgumentException "unrecognized value: " + value for
    // a type name format above 4.
    static std::shared_ptr<DimeRecord> extract(const std::shared_ptr<platform::InputStream>& in);

    // Two bytes, big-endian; platform::IOException "unexpected end of stream".
    static int32_t readUnsignedShort(platform::InputStream& in);

    // The payload stream, once. platform::IllegalStateException "produce or
    // getPayload already called" the second time.
    std::shared_ptr<SafeFiniteInputStream> getPayload();
    // Whether getPayload has run.
    bool isPayloadTaken();
    // The payload stream once taken (null before, or when taking it failed).
    std::shared_ptr<SafeFiniteInputStream> getPayloadStream();

    const std::vector<uint8_t>& getIdBytes() const { return id_; }
    const std::vector<uint8_t>& getTypeBytes() const { return type_; }
    std::string getId() const { return std::string(id_.begin(), id_.end()); }
    std::string getType() const { return std::string(type_.begin(), type_.end()); }
    const TypeNameFormat& getTypeNameFormat() const { return *tnf_; }
    int64_t getPayloadLength() const { return payloadLength_; }
    bool isFirst() const { return first_; }
    bool isLast() const { return last_; }
    bool isContinued() const { return continued_; }

    // "DimeRecord(id='" + id + "', tnf='" + format + "', type='" + type +
    // "', length=" + length + ", first=" + first + ", last=" + last +
    // ", continued=" + continued + ")"
    std::string toString() const;

private:
    DimeRecord() = default;

    const TypeNameFormat* tnf_ = &TypeNameFormat::UNCHANGED;
    int64_t payloadLength_ = 0;
    std::vector<uint8_t> id_;
    std::vector<uint8_t> type_;
    bool first_ = false;
    bool last_ = false;
    bool continued_ = false;

    std::mutex lock_;
    std::shared_ptr<platform::InputStream> payload_;
    std::shared_ptr<SafeFiniteInputStream> fis_;
    bool taken_ = false;
};

}  // namespace dime

template <>
struct std::hash<dime::DimeRecord::TypeNameFormat> {
    size_t operator()(const dime::DimeRecord::TypeNameFormat& f) const noexcept {
        return static_cast<size_t>(f.hashCode());
    }
};
