/*
 * Describes a file on disk by values fixed at construction and opens a separate read-only handle
 * for each stream, which the stream closes along with itself.
 */
#include "store/FileEntryImpl.h"

#include "io/FileRaf.h"
#include "io/RafInputStream.h"

#include <utility>

namespace store {

namespace {

// A stream that owns the file it reads.
class OwningFileStream : public io::RafInputStream {
public:
    // The base is initialised first and gets a copy of the pointer; only then is it moved into
    // file_.
    explicit OwningFileStream(std::shared_ptr<io::FileRaf> file) : io::RafInputStream(file), file_(std::move(file)) {}

    void close() override {
        io::RafInputStream::close();
        if (file_) {
            // Emptying file_ before the close means a repeated close() does not close the file
            // again, even if this one throws.
            auto file = std::move(file_);
            file->close();
        }
    }

private:
    std::shared_ptr<io::FileRaf> file_;
};

}  // namespace

FileEntryImpl::FileEntryImpl(std::filesystem::path f, util::RangeSet availBytes, int64_t fileSize)
    : f_(std::move(f)), fileSize_(fileSize), availBytes_(std::move(availBytes)) {}

std::shared_ptr<platform::InputStream> FileEntryImpl::openStream() {
    return std::make_shared<OwningFileStream>(std::make_shared<io::FileRaf>(f_, "r"));
}

std::string FileEntryImpl::toString() const {
    return "FileEntryImpl[f=" + f_.string() + ",filesize=" + std::to_string(fileSize_) +
           ",avail=" + availBytes_.toString() + "]";
}

}  // namespace store
