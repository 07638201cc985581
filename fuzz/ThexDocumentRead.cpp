// The description of a received tree is downloaded input: reading it must end
// in a description whose numbers are sane or in one of the engine's own
// failures; nothing is fetched and nothing crashes.

#include "FuzzSupport.h"
#include "thex/HashTreeMetadata.h"
#include "thex/ThexDeserializer.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"

#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto in = std::make_shared<platform::ByteArrayInputStream>(std::vector<uint8_t>(data, data + size));
    try {
        thex::ThexDeserializer reader(in, std::nullopt);
        const thex::HashTreeMetadata metadata = reader.deserializeMetadata();
        const auto& params = metadata.getParams();
        fuzzsupport::check(params.getFileSize() >= 0 && params.getSegmentSize() >= 1 && params.getDigestSize() >= 1,
                           "description numbers");
        fuzzsupport::check(params.getTreeDepth() >= 1 && params.getTreeDepth() <= 33, "tree depth");
        fuzzsupport::check(!metadata.getSerializationMetadata().getTreeUri().empty(), "tree URI");
    } catch (const platform::Throwable&) {
    }
    return 0;
}
