// FLV files come from any web server the seek service is pointed at. Any
// bytes are walked as the seek service walks them: the header, then every
// tag head, reading some bodies whole, some in part and leaving others. The
// reader either fails with its own failures or ends, never reading past the
// input, each head at a growing position inside it, no body longer than its
// stated length.
//
// Input: the first byte picks which bodies are read; the rest is the file.

#include "FuzzSupport.h"
#include "flv/FlvException.h"
#include "flv/FlvStreamReader.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"

#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input input(data, size);
    const uint8_t mode = input.byte();
    const std::string file(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);
    flv::FlvStreamReader reader(std::make_shared<platform::ByteArrayInputStream>(file));
    try {
        reader.getStreamHeader();
        int64_t lastPos = -1;
        int tag = 0;
        while (auto header = reader.getNextTagHeader()) {
            fuzzsupport::check(header->getPos() > lastPos, "tag positions do not grow");
            fuzzsupport::check(header->getPos() + header->getSize() <= static_cast<int64_t>(file.size()),
                               "a tag head beyond the input");
            lastPos = header->getPos();
            (void)header->toString();
            int64_t bodyRead = 0;
            if ((mode >> (tag++ % 8)) & 1) {
                auto body = reader.getTagBodyStream();
                uint8_t buf[97];
                int32_t n;
                while ((n = body->read(buf, 0, (mode & 0x80) ? 13 : sizeof buf)) >= 0) bodyRead += n;
                fuzzsupport::check(bodyRead <= header->getTagBodyLength(), "body longer than its length");
            }
        }
    } catch (const flv::FlvException&) {
    } catch (const platform::UnsupportedOperationException&) {
    }
    return 0;
}
