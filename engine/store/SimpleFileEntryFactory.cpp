/*
 * Builds the two objects needed for a content file: an entry describing it, and a random-access
 * file for writing it. Only the second touches the disk here, by preparing the parent directory.
 */
#include "store/SimpleFileEntryFactory.h"

#include "io/AntiHoleRaf.h"
#include "io/FileRaf.h"
#include "platform/Exception.h"
#include "store/FileEntryImpl.h"

#include <system_error>
#include <utility>

namespace store {

std::shared_ptr<FileEntry> SimpleFileEntryFactory::createFileEntry(const std::filesystem::path& file,
                                                                   util::RangeSet available, int64_t size) {
    return std::make_shared<FileEntryImpl>(file, std::move(available), size);
}

std::shared_ptr<io::Raf> SimpleFileEntryFactory::createRaf(const std::filesystem::path& file,
                                                           const util::RangeSet& /*available*/, int64_t /*size*/) {
    const std::filesystem::path dir = file.parent_path();
    // A bare file name has an empty parent and needs no directory. If something other than a
    // directory has the parent's name, creation is skipped and the test below raises the error.
    if (!dir.empty()) {
        std::error_code ec;
        if (!std::filesystem::exists(dir, ec)) std::filesystem::create_directories(dir, ec);
        if (!std::filesystem::is_directory(dir, ec))
            throw platform::IOException("Unable to create directory: " + dir.string());
    }
    return std::make_shared<io::AntiHoleRaf>(std::make_shared<io::FileRaf>(file, "rw", true), MAX_BUFFER_SIZE);
}

}  // namespace store
