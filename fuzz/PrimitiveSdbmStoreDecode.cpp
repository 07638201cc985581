// The cache's entry records as the record store reads them back from a page
// database: any bytes must decode or fail with an I/O error, and a record
// that decodes must encode to exactly the bytes it came from (the encoding
// has one form per entry), so nothing is lost or changed on a rewrite.

#include "FuzzSupport.h"
#include "durovoveziz/PrimitiveSdbmStore.h"
#include "platform/Exception.h"

#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::shared_ptr<const store::ObjectStoreEntry> entry;
    try {
        entry = durovoveziz::PrimitiveSdbmStore::decode(std::span<const uint8_t>(data, size));
    } catch (const platform::IOException&) {
        return 0;
    }
    fuzzsupport::check(entry != nullptr, "decoded entry");
    const std::vector<uint8_t> again = durovoveziz::PrimitiveSdbmStore::encode(*entry);
    fuzzsupport::check(again.size() == size && std::equal(again.begin(), again.end(), data), "round trip");
    return 0;
}
