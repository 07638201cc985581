#pragma once
// The 24-byte head of an FLM seek index (all numbers big-endian):
//
//   offset  0  3 bytes  "FLM"
//           3  1        version: 1
//           4  3        total time of the video, ms (unsigned)
//           7  5        not interpreted
//          12  4        offset of the first FLV tag that is not metadata
//          16  8        size of the FLV file (read, not kept)
//
// followed by 11-byte entries: an 8-byte file position and a 3-byte
// timestamp, in ascending order of both.

#include <cstdint>
#include <string>

namespace flv {

// Version byte: 1, or UNKNOWN (code 0) for any other value.
enum class FlmStreamVersion : int32_t { UNKNOWN = 0, V1 = 1 };
FlmStreamVersion flmStreamVersionOf(int32_t code);
std::string toString(FlmStreamVersion version);

struct FlmStreamHeader {
    std::string signature;
    FlmStreamVersion version = FlmStreamVersion::UNKNOWN;
    int32_t totalTime = 0;
    int32_t firstNonMetaPos = 0;
};

}  // namespace flv
