/*
 * Checks and decodes the fixed head of an FLM index from a byte buffer. The arguments are checked
 * first, then the signature, then the version, so the numbers are decoded only for a known layout.
 */
#include "flv/FlmStreamHeaderBuilder.h"

#include "flv/FlmConstants.h"
#include "flv/FlmException.h"
#include "flv/IntegerConverter.h"
#include "platform/Exception.h"

#include <algorithm>

namespace flv {

FlmStreamVersion flmStreamVersionOf(int32_t code) {
    return code == 1 ? FlmStreamVersion::V1 : FlmStreamVersion::UNKNOWN;
}

std::string toString(FlmStreamVersion version) { return version == FlmStreamVersion::V1 ? "1" : "unknown"; }

FlmStreamHeader FlmStreamHeaderBuilder::build(const uint8_t* buf, size_t length, size_t offset) {
    if (!buf) throw platform::NullPointerException("Null buffer");
    if (offset > length) throw platform::IllegalArgumentException("Offset is larger than the given byte array");
    // The offset cannot exceed the length here, so the unsigned subtraction does not wrap.
    if (length - offset < static_cast<size_t>(FlmConstants::STREAM_HEADER_SIZE))
        throw platform::IllegalArgumentException("Not enough bytes for an FLM header");
    const uint8_t* h = buf + offset;
    const auto& signature = FlmConstants::FLM_SIGNATURE_BYTES;
    if (!std::equal(signature.begin(), signature.end(), h))
        throw MalformedFlmStreamException("Stream is not an FLM stream");
    FlmStreamHeader header;
    header.signature.assign(reinterpret_cast<const char*>(h), 3);
    header.version = flmStreamVersionOf(h[3]);
    if (header.version != FlmStreamVersion::V1) throw UnsupportedFlmStreamException("Unsupported FLM version");
    // The converters take the whole buffer, so field offsets count from buf, not from h: with
    // offset 10 the time starts at byte 14.
    header.totalTime = IntegerConverter::toInt3(buf, length, offset + 4);
    header.firstNonMetaPos = IntegerConverter::toInt4(buf, length, offset + 12);
    (void)IntegerConverter::toInt8(buf, length, offset + 16);
    return header;
}

}  // namespace flv
