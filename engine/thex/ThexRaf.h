#pragma once
// The writable file through which a tree file receives its bytes: a
// committed-bytes file whose link is at first the tree's storage file (the
// download engine may insert it into a content chain above that). For a
// calculated tree every write goes to the link first and then into the tree;
// for a received tree (mode read-only) the bytes go only to the tree file,
// which stores and parses them itself.
//
// It points back to its tree file weakly: the tree file owns it, and a chain
// that outlives the tree file only stops feeding a tree.

#include "io/CommitRaf.h"
#include "io/PrivilegedReaderCommittableRaf.h"

#include <cstdint>
#include <memory>

namespace thex {

class ThexFile;

class ThexRaf : public io::CommitRaf, public io::PrivilegedReaderCommittableRaf {
public:
    ThexRaf(std::shared_ptr<io::Raf> link, std::weak_ptr<ThexFile> thexFile, int32_t mode);

    // This file's key, compared only by identity.
    std::shared_ptr<const void> getKey() override { return key_; }
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override;
    // A calculated tree's ThexRaf sits inside a download's chain only to see
    // the writes: what readers may see is decided by the files above it, so
    // reads go straight to the link (a read at the end of the file would
    // otherwise wait for bytes that are never written). A received tree's
    // ThexRaf is the download's data file and reads as a CommitRaf.
    int32_t seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    void seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    // Also ends the tree file's wait for a document's description.
    void setException(std::exception_ptr e) override;

    // Null once the tree file is gone.
    std::shared_ptr<ThexFile> getThexFile() const { return thexFile_.lock(); }

private:
    std::weak_ptr<ThexFile> thexFile_;
    int32_t mode_;
    std::shared_ptr<const void> key_;
};

}  // namespace thex
