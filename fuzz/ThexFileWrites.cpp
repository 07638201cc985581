// A received tree file fed a whole downloaded document in writes of random
// sizes: the description is read from the first kilobyte, the nodes stream
// into the builder, which checks them against each other and the root. Every
// outcome is a tree or one of the engine's own failures; nothing crashes,
// hangs or leaks.
//
// Input: 24 bytes of expected root, one byte seeding the write sizes, then
// the document.

#include "FuzzSupport.h"
#include "thex/ThexConstants.h"
#include "thex/ThexFile.h"
#include "thex/ThexFileFactory.h"
#include "thex/ThexRaf.h"
#include "platform/Exception.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 25) return 0;
    const std::vector<uint8_t> root(data, data + 24);
    std::minstd_rand sizes(data[24]);
    const uint8_t* doc = data + 25;
    const size_t length = size - 25;

    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("fuzz-thexfile-" + std::to_string(getpid()) + ".thex");
    auto file = thex::ThexFileFactory::getInstance().getThexFile(path, std::nullopt, -1,
                                                                 thex::ThexConstants::MODE_READ_ONLY);
    file->setRootHash(root);
    file->setStartSegmentSize(65536);
    auto raf = file->getThexRaf();
    try {
        for (size_t pos = 0; pos < length;) {
            const size_t n = std::min<size_t>(1 + sizes() % 1500, length - pos);
            raf->seekAndWrite(static_cast<int64_t>(pos), doc, static_cast<int32_t>(pos), static_cast<int32_t>(n));
            pos += n;
        }
    } catch (const platform::Throwable&) {
    }
    if (length >= 1024) fuzzsupport::check(file->waitForMetadata(std::chrono::milliseconds(0)), "description read");
    if (file->isInitialized() && !file->getMetadataExtractionError())
        fuzzsupport::check(file->getHashOffset() <= 1024, "hash offset");
    file->close();
    raf->close();
    return 0;
}
