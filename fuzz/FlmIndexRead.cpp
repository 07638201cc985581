// FLM indexes come from any web server the seek service is pointed at. Any
// bytes are read as the seek service reads them: the head, then one search
// by time or by position. A search either fails with the reader's failures
// (or the bad-entry failure) or finds an entry that is in the input, and the
// reader is closed afterwards.
//
// Input: a flag byte (by time or by position), an 8-byte target, then the
// index.

#include "FuzzSupport.h"
#include "flv/FlmException.h"
#include "flv/FlmStreamReader.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"

#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input input(data, size);
    const bool byTimestamp = input.byte() & 1;
    const int64_t target = input.int64();
    const size_t skip = std::min<size_t>(size, 9);
    const std::string index(reinterpret_cast<const char*>(data) + skip, size - skip);
    flv::FlmStreamReader reader(std::make_shared<platform::ByteArrayInputStream>(index));
    try {
        reader.getStreamHeader();
        fuzzsupport::check(index.size() >= 24, "a head from fewer than 24 bytes");
        auto found = byTimestamp ? reader.getSeekablePositionByTimestamp(target)
                                 : reader.getSeekablePositionByPosition(target);
        fuzzsupport::check(reader.isClosed(), "reader left open after a search");
        if (found) {
            fuzzsupport::check(index.size() >= 35, "an entry from no whole entry");
            fuzzsupport::check(found->getPos() >= 0 && found->getTimestamp() >= 0, "negative entry");
        }
    } catch (const flv::FlmException&) {
    } catch (const platform::IllegalArgumentException&) {
        fuzzsupport::check(reader.isClosed(), "reader left open after a failed search");
    }
    return 0;
}
