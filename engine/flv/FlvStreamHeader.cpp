/*
 * Decodes the raw header bytes on demand and maps version and type codes to enums and printable
 * names. The reader uses the same mapping functions to check the bytes before it builds a header
 * object.
 */
#include "flv/FlvStreamHeader.h"

namespace flv {

FlvStreamVersion flvStreamVersionOf(int32_t code) {
    return code == 1 ? FlvStreamVersion::V1 : FlvStreamVersion::UNKNOWN;
}

std::string toString(FlvStreamVersion version) {
    return version == FlvStreamVersion::V1 ? "1" : "unknown";
}

// The whole byte must match: 5 is the audio value 4 plus the video value 1, and a byte with other
// bits set gives none.
std::optional<FlvStreamType> flvStreamTypeOf(int32_t code) {
    switch (code) {
        case 1: return FlvStreamType::VIDEO;
        case 4: return FlvStreamType::AUDIO;
        case 5: return FlvStreamType::AUDIO_VIDEO;
        default: return std::nullopt;
    }
}

std::string toString(FlvStreamType type) {
    switch (type) {
        case FlvStreamType::VIDEO: return "video";
        case FlvStreamType::AUDIO: return "audio";
        case FlvStreamType::AUDIO_VIDEO: return "audio/video";
    }
    return "unknown";
}

std::string FlvStreamHeader::getSignature() const {
    // The length is given because no zero byte ends the signature in the buffer.
    return std::string(reinterpret_cast<const char*>(buf_.data()), 3);
}

FlvStreamVersion FlvStreamHeader::getStreamVersion() const { return flvStreamVersionOf(buf_[3]); }

std::optional<FlvStreamType> FlvStreamHeader::getStreamType() const { return flvStreamTypeOf(buf_[4]); }

}  // namespace flv
