/*
 * Builds a tree file in dependent steps: check the digest settings, create the temporary storage,
 * create the tree file over it, then attach the file through which bytes are written. Tree file
 * and writer share one storage object.
 */
#include "thex/ThexFileFactory.h"

#include "thex/MessageDigestFactory.h"
#include "thex/ThexConstants.h"
#include "thex/ThexRaf.h"
#include "io/FileRaf.h"
#include "io/TempRaf.h"

#include "platform/Exception.h"

namespace thex {

ThexFileFactory& ThexFileFactory::getInstance() {
    // Created on the first call; the language makes this initialisation thread-safe.
    static ThexFileFactory instance;
    return instance;
}

std::shared_ptr<ThexFile> ThexFileFactory::getThexFile(const std::filesystem::path& file,
                                                       const std::optional<std::string>& algorithm,
                                                       int64_t segmentSize, int32_t mode) {
    std::unique_ptr<MessageDigest> digest;
    std::string name;
    // In read-only mode the digest stays null and the name empty, and the segment size is passed
    // on unchecked.
    if (mode != ThexConstants::MODE_READ_ONLY) {
        if (!algorithm || algorithm->empty())
            throw platform::IllegalArgumentException("ThexFile needs a digest algorithm for write mode");
        name = *algorithm;
        digest = MessageDigestFactory::getInstance(name);
        // Equality is allowed: a 24-byte digest accepts segments of 24 bytes but not of 23.
        if (digest->getDigestLength() > segmentSize)
            throw platform::IllegalArgumentException("Segment size can not be smaller than the digest length");
    }
    auto storage = std::make_shared<io::TempRaf>(std::make_shared<io::FileRaf>(file, "rw", true),
                                                 io::TempRaf::ALWAYS_DELETE);
    auto thexFile = std::shared_ptr<ThexFile>(new ThexFile(storage, std::move(digest), name, segmentSize, mode));
    // The writer keeps a weak pointer to the tree file, so it can only be made once a shared
    // pointer owns that file.
    thexFile->thexRaf_ = std::make_shared<ThexRaf>(storage, thexFile, mode);
    return thexFile;
}

std::shared_ptr<ThexFile> ThexFileFactory::getReadWriteThexFile(const std::filesystem::path& file) {
    return getThexFile(file, std::string(ThexConstants::DEFAULT_ALGORITHM), 1024, ThexConstants::MODE_READ_WRITE);
}

}  // namespace thex
