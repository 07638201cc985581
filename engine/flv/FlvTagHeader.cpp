/*
 * Decodes tag fields straight from the raw head bytes at each call, so a refilled buffer needs no
 * reset of parsed values. The typed getters first check the tag type and then take their bits from
 * the flags byte, throwing on codes that have no enum value. The text form takes the same bits
 * without those checks, so it can describe a damaged head. The code tables at the top serve both
 * ways.
 */
#include "flv/FlvTagHeader.h"

#include "flv/FlvException.h"
#include "flv/IntegerConverter.h"

namespace flv {

namespace {

// The codes have gaps: 3, 4 and 7 to 15 fit in the four bits but give none.
std::optional<FlvAudioFormat> audioFormatOf(int32_t code) {
    switch (code) {
        case 0: return FlvAudioFormat::UNCOMPRESSED;
        case 1: return FlvAudioFormat::ADPCM;
        case 2: return FlvAudioFormat::MP3;
        case 5: return FlvAudioFormat::NELLYMOSER_8KHZ_MONO;
        case 6: return FlvAudioFormat::NELLYMOSER;
        default: return std::nullopt;
    }
}

std::optional<FlvVideoFrameType> frameTypeOf(int32_t code) {
    // The enum values equal the stored codes, so a range check is enough before the cast. A new
    // enum value outside 1 to 3 needs this range widened too.
    if (code >= 1 && code <= 3) return static_cast<FlvVideoFrameType>(code);
    return std::nullopt;
}

std::optional<FlvCodecId> codecOf(int32_t code) {
    // Codes 0, 1 and 5 to 15 give none; as above, the range must match the enum.
    if (code >= 2 && code <= 4) return static_cast<FlvCodecId>(code);
    return std::nullopt;
}

template <class T>
std::string nameOr(const std::optional<T>& value) {
    // Picks the toString overload by the enum type, so one helper serves the tag type, format,
    // codec and frame type.
    return value ? toString(*value) : "unknown";
}

}  // namespace

std::optional<FlvTagType> flvTagTypeOf(int32_t code) {
    switch (code) {
        case 8: return FlvTagType::AUDIO;
        case 9: return FlvTagType::VIDEO;
        case 18: return FlvTagType::META;
        default: return std::nullopt;
    }
}

std::string toString(FlvTagType type) {
    switch (type) {
        case FlvTagType::AUDIO: return "audio";
        case FlvTagType::VIDEO: return "video";
        case FlvTagType::META: return "meta";
    }
    // Reached only by a value cast from a number outside the enum, since each named value returns
    // above.
    return "unknown";
}

std::string toString(FlvAudioFormat format) {
    switch (format) {
        case FlvAudioFormat::UNCOMPRESSED: return "uncompressed";
        case FlvAudioFormat::ADPCM: return "ADPCM";
        case FlvAudioFormat::MP3: return "MP3";
        case FlvAudioFormat::NELLYMOSER_8KHZ_MONO: return "Nellymoser 8Khz mono";
        case FlvAudioFormat::NELLYMOSER: return "Nellymoser";
    }
    return "unknown";
}

std::string toString(FlvAudioRate rate) {
    switch (rate) {
        case FlvAudioRate::KHZ_5_5: return "5.5 Khz";
        case FlvAudioRate::KHZ_11: return "11 Khz";
        case FlvAudioRate::KHZ_22: return "22 Khz";
        case FlvAudioRate::KHZ_44: return "44 Khz";
    }
    return "unknown";
}

std::string toString(FlvAudioSize size) { return size == FlvAudioSize::BITS_8 ? "8-bit" : "16-bit"; }

std::string toString(FlvAudioType type) { return type == FlvAudioType::MONO ? "mono" : "stereo"; }

std::string toString(FlvVideoFrameType type) {
    switch (type) {
        case FlvVideoFrameType::KEYFRAME: return "keyframe";
        case FlvVideoFrameType::INTERFRAME: return "interframe";
        case FlvVideoFrameType::DISPOSABLE_INTERFRAME: return "disposable interframe";
    }
    return "unknown";
}

std::string toString(FlvCodecId codec) {
    switch (codec) {
        case FlvCodecId::SORENSON_H263: return "Sorenson H.263";
        case FlvCodecId::SCREEN_VIDEO: return "Screen video";
        case FlvCodecId::ON2_VP6: return "On2 VP6";
    }
    return "unknown";
}

std::optional<FlvTagType> FlvTagHeader::typeOrNone() const { return flvTagTypeOf(buf_[TYPE_OFFSET]); }

// The strict form of typeOrNone. The byte is printed as signed, so type byte 200 appears in the
// message as -56.
FlvTagType FlvTagHeader::getTagType() const {
    auto type = typeOrNone();
    if (!type)
        throw MalformedFlvTagException("Unexpected tag type " +
                                       std::to_string(static_cast<int8_t>(buf_[TYPE_OFFSET])));
    return *type;
}

// Three unsigned bytes give 0 to 16777215, so the length is never negative.
int32_t FlvTagHeader::getTagBodyLength() const { return IntegerConverter::toInt3(buf_.data(), buf_.size(), 5); }

// All four bytes are used, so a first byte of 0x80 or more gives a negative size.
int32_t FlvTagHeader::getPreviousTagSize() const { return IntegerConverter::toInt4(buf_.data(), buf_.size(), 0); }

// Reads offsets 8 to 10 only; the extension byte at 11 does not enter the result.
int32_t FlvTagHeader::getTimestamp() const { return IntegerConverter::toInt3(buf_.data(), buf_.size(), 8); }

namespace {

// A tag of unknown type fails inside getTagType with MalformedFlvTagException, before the
// comparison is made.
void requireType(const FlvTagHeader& header, FlvTagType wanted, const char* message) {
    if (header.getTagType() != wanted) throw platform::UnsupportedOperationException(message);
}

}  // namespace

// The format is the high half of the flags. For flags 0x2F it is 2, MP3, and the low half 1111
// gives 44 kHz, 16-bit and stereo in the getters below.
FlvAudioFormat FlvTagHeader::getAudioFormat() const {
    requireType(*this, FlvTagType::AUDIO, "Attempt to get audio format from a non-audio tag");
    int32_t code = flags() >> 4;
    auto format = audioFormatOf(code);
    if (!format) throw MalformedFlvTagException("Invalid audio format " + std::to_string(code));
    return *format;
}

FlvAudioRate FlvTagHeader::getAudioRate() const {
    requireType(*this, FlvTagType::AUDIO, "Attempt to get audio rate from a non-audio tag");
    // Two bits give 0 to 3 and the enum names all four, so this cast needs no check. The one-bit
    // size and type below are complete in the same way.
    return static_cast<FlvAudioRate>((flags() >> 2) & 3);
}

FlvAudioSize FlvTagHeader::getAudioSize() const {
    requireType(*this, FlvTagType::AUDIO, "Attempt to get audio size from a non-audio tag");
    return static_cast<FlvAudioSize>((flags() >> 1) & 1);
}

FlvAudioType FlvTagHeader::getAudioType() const {
    requireType(*this, FlvTagType::AUDIO, "Attempt to get audio type from a non-audio tag");
    return static_cast<FlvAudioType>(flags() & 1);
}

// Flags 0x14 give frame type 1, a keyframe, and codec 4, On2 VP6. A head read with an empty body
// has flags 0, so both video getters throw for it.
FlvVideoFrameType FlvTagHeader::getVideoFrameType() const {
    requireType(*this, FlvTagType::VIDEO, "Attempt to get video frame type from a non-video tag");
    int32_t code = flags() >> 4;
    auto type = frameTypeOf(code);
    if (!type) throw MalformedFlvTagException("Invalid video frame type " + std::to_string(code));
    return *type;
}

FlvCodecId FlvTagHeader::getCodecId() const {
    requireType(*this, FlvTagType::VIDEO, "Attempt to get codec id from a non-video tag");
    // The mask drops the frame type, which shares the byte in its upper four bits.
    int32_t code = flags() & 0x0F;
    auto codec = codecOf(code);
    if (!codec) throw MalformedFlvTagException("Invalid codec identifier " + std::to_string(code));
    return *codec;
}

// Goes through typeOrNone and the code tables instead of the public getters, since those would
// throw on an unknown type, format, codec or frame type.
std::string FlvTagHeader::toString() const {
    auto type = typeOrNone();
    std::string text = "pos=" + std::to_string(pos_) + ":type=" + nameOr(type) + ":len=" +
                       std::to_string(getTagBodyLength()) + ":plen=" + std::to_string(getPreviousTagSize()) +
                       ":ts=" + std::to_string(getTimestamp());
    // An empty type equals neither value, so an unknown tag prints the common fields only.
    if (type == FlvTagType::AUDIO) {
        text += ":at=" + flv::toString(static_cast<FlvAudioType>(flags() & 1));
        text += ":as=" + flv::toString(static_cast<FlvAudioSize>((flags() >> 1) & 1));
        text += ":ar=" + flv::toString(static_cast<FlvAudioRate>((flags() >> 2) & 3));
        text += ":af=" + nameOr(audioFormatOf(flags() >> 4));
    } else if (type == FlvTagType::VIDEO) {
        text += ":vc=" + nameOr(codecOf(flags() & 0x0F));
        text += ":vft=" + nameOr(frameTypeOf(flags() >> 4));
    }
    return text;
}

}  // namespace flv
