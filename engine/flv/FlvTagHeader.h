#pragma once
// The head of one FLV tag record as the reader reads it, in a buffer that a
// caller may hand back to the reader for the next tag:
//
//   offset 0   4 bytes  size of the previous tag (big-endian, signed)
//          4   1        tag type: 8 audio, 9 video, 18 meta
//          5   3        body length (big-endian, unsigned)
//          8   3        timestamp, ms (big-endian, unsigned)
//         11   1        timestamp extension (not interpreted)
//         12   3        stream id (not interpreted)
//         15   1        audio: the sound flags; video: frame type and codec
//                       (both the first byte of the body); absent for meta
//
// so a meta head is 15 bytes, an audio or video head 16.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace flv {

enum class FlvTagType : int32_t { AUDIO = 8, VIDEO = 9, META = 18 };
std::optional<FlvTagType> flvTagTypeOf(int32_t code);
std::string toString(FlvTagType type);

// Sound flags bits 4-7.
enum class FlvAudioFormat : int32_t { UNCOMPRESSED = 0, ADPCM = 1, MP3 = 2, NELLYMOSER_8KHZ_MONO = 5, NELLYMOSER = 6 };
std::string toString(FlvAudioFormat format);
// Bits 2-3.
enum class FlvAudioRate : int32_t { KHZ_5_5 = 0, KHZ_11 = 1, KHZ_22 = 2, KHZ_44 = 3 };
std::string toString(FlvAudioRate rate);
// Bit 1.
enum class FlvAudioSize : int32_t { BITS_8 = 0, BITS_16 = 1 };
std::string toString(FlvAudioSize size);
// Bit 0.
enum class FlvAudioType : int32_t { MONO = 0, STEREO = 1 };
std::string toString(FlvAudioType type);
// Video flags bits 4-7.
enum class FlvVideoFrameType : int32_t { KEYFRAME = 1, INTERFRAME = 2, DISPOSABLE_INTERFRAME = 3 };
std::string toString(FlvVideoFrameType type);
// Bits 0-3.
enum class FlvCodecId : int32_t { SORENSON_H263 = 2, SCREEN_VIDEO = 3, ON2_VP6 = 4 };
std::string toString(FlvCodecId codec);

class FlvTagHeader {
public:
    static constexpr int32_t MIN_SIZE = 15;
    static constexpr int32_t MAX_SIZE = 16;
    static constexpr int32_t TYPE_OFFSET = 4;
    static constexpr int32_t FLAGS_OFFSET = 15;

    FlvTagHeader() { buf_.fill(0); }

    uint8_t* getBuf() { return buf_.data(); }
    const uint8_t* getBuf() const { return buf_.data(); }
    int32_t getOff() const { return 0; }
    // The stream position of the head's first byte.
    int64_t getPos() const { return pos_; }
    void setPos(int64_t pos) { pos_ = pos; }
    // The head's length as read: 15 for meta, 16 for audio and video (15
    // for an audio or video tag of body length 0, which has no flags byte).
    int32_t getSize() const { return size_; }
    void setSize(int32_t size) { size_ = size; }

    // MalformedFlvTagException "Unexpected tag type " + the signed byte.
    FlvTagType getTagType() const;
    int32_t getTagBodyLength() const;
    int32_t getPreviousTagSize() const;
    int32_t getTimestamp() const;

    // Audio tags only (UnsupportedOperationException otherwise); a value
    // outside the table: MalformedFlvTagException.
    FlvAudioFormat getAudioFormat() const;
    FlvAudioRate getAudioRate() const;
    FlvAudioSize getAudioSize() const;
    FlvAudioType getAudioType() const;
    // Video tags only.
    FlvVideoFrameType getVideoFrameType() const;
    FlvCodecId getCodecId() const;

    // "pos=..:type=..:len=..:plen=..:ts=.." and the audio or video fields;
    // invalid values print as "unknown" rather than failing.
    std::string toString() const;

private:
    uint8_t flags() const { return buf_[FLAGS_OFFSET]; }
    std::optional<FlvTagType> typeOrNone() const;

    std::array<uint8_t, MAX_SIZE> buf_;
    int64_t pos_ = 0;
    int32_t size_ = MIN_SIZE;
};

}  // namespace flv
