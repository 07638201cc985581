// DIME messages come from the network (the envelope of tree documents): the
// reader must fail with the engine's own failures, never crash, and leave
// the stream standing at the next header after every payload it consumed.

#include "FuzzSupport.h"
#include "dime/DimeParser.h"
#include "dime/DimeRecord.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"

#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses how payloads are consumed: read to the end in
    // pieces of that size, or closed unread.
    const uint8_t mode = data[0];
    auto in = std::make_shared<platform::ByteArrayInputStream>(std::vector<uint8_t>(data + 1, data + size));
    dime::DimeParser parser(in);
    try {
        for (int records = 0; parser.hasNext() && records < 64; ++records) {
            auto record = parser.nextRecord();
            (void)record->toString();
            fuzzsupport::check(record->getId().size() < 65536 && record->getType().size() < 65536, "lengths");
            auto payload = record->getPayload();
            if (mode & 1) {
                payload->close();
            } else {
                std::vector<uint8_t> buf(1 + mode % 97);
                int64_t got = 0;
                for (int32_t n; (n = payload->read(buf.data(), 0, static_cast<int32_t>(buf.size()))) >= 0;) got += n;
                fuzzsupport::check(got == record->getPayloadLength(), "payload length");
            }
            fuzzsupport::check(payload->isDone(), "payload consumed");
        }
    } catch (const platform::Throwable&) {
    }
    return 0;
}
