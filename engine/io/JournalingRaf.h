#pragma once
// A decorator, directly above the data file, that records the range of every
// write in a Journal, points the journal at the data file's new path when it
// moves, and closes and deletes the journal when the data file becomes
// read-only (complete) or is marked for deletion. A data file closed while
// kept and incomplete leaves its journal on disk with the final ranges.
//
// Every operation runs under the chain's io lock; a write holds it across the
// data write and the journal update, so the journal takes the ranges in the
// order the writes reached the file.

#include "io/FilterRaf.h"
#include "io/Journal.h"

#include <filesystem>
#include <memory>

namespace io {

class JournalingRaf : public FilterRaf {
public:
    // Becomes the journal's only holder and targets it at the link's file.
    // platform::IllegalStateException "Can't create a journal for a read-only
    // file." when the link's mode is "r"; platform::NullPointerException for
    // an empty journal.
    JournalingRaf(std::shared_ptr<Raf> raf, std::shared_ptr<Journal> journal);

    // Writes through, then journals [pos, pos + len - 1]. A write of nothing
    // journals nothing.
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override;
    // Moves the data file, then re-targets the journal and writes it out at
    // once, so the journal on disk names the new place before this returns.
    void renameTo(const std::filesystem::path& dest) override;
    // The file is complete: read-only through the link, then the journal goes.
    void setReadOnly() override;
    // The file will not survive: marked through the link, then the journal goes.
    void deleteOnClose() override;
    // Closes the link, then the journal (with its final ranges), also when
    // the link's close failed; the link's error is raised first, else the
    // journal's. Closing again closes the link again, and the journal when
    // its close failed before.
    void close() override;

    // Closes the journal, deletes its file and detaches it: from then on the
    // chain passes through without journalling.
    void deleteJournal();

    // The attached journal; empty once deleted.
    std::shared_ptr<Journal> getJournal();

private:
    // Under the io lock.
    std::shared_ptr<Journal> journal_;
    bool journalClosed_ = false;
};

}  // namespace io
