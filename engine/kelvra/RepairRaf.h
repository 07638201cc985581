#pragma once
// The wrapper of a download's data file through which every range request
// writes. Besides writing each byte once (as a constrained write-once file:
// bytes outside the constraint count as written and committed from the
// start), it remembers which source URL wrote which bytes, so that a range
// whose content check failed can be fetched again from the other sources; and
// it can take bytes back ("unwrite" them) so that they may be written again.
//
// A write is attributed to the URL of the request its thread runs: only the
// workers of the process-wide fetch pool run requests, so a write from any
// other thread is written but attributed to no URL. Only the bytes a write
// actually stores are recorded, and once bytes have been unwritten a rewrite
// moves them from their earlier writer to the new one, so that every byte is
// recorded for the URL that wrote it last.
//
// Every operation runs under the chain's io lock. unwrite wakes the lock's
// waiters; readers of unwritten bytes then wait until they are written and
// committed again.

#include "io/ConstrainedRaf.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvra {

class RepairRaf : public io::ConstrainedRaf {
public:
    // Names the source URL (external text form) on whose behalf the calling
    // thread writes, or none when the thread writes for no source.
    using WriterLookup = std::function<std::optional<std::string>()>;

    // committed: bytes already written and committed (none: no bytes);
    // constraint: the only bytes that may still be written. Writes are
    // attributed through fetchWorkerUrl.
    RepairRaf(std::shared_ptr<io::Raf> raf, std::shared_ptr<util::RangeSet> committed,
              const util::RangeSet& constraint);
    // The same with another way to tell the writer (tests attribute writes
    // without running requests). platform::NullPointerException for an empty one.
    RepairRaf(std::shared_ptr<io::Raf> raf, std::shared_ptr<util::RangeSet> committed,
              const util::RangeSet& constraint, WriterLookup writerOf);

    // Writes the still-unwritten bytes of the request (bytes already written
    // are skipped without an error), commits them and records them for the
    // writing URL. When the write fails part way, the bytes that did get
    // written are still recorded.
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override;

    // Takes the range back: it counts as unwritten and uncommitted again, and
    // the lock's waiters are woken. The per-URL records stay as they are
    // until the bytes are written again. platform::IllegalArgumentException
    // "Some bytes were never written :<bytes>" when a byte of it is still
    // unwritten, "Some bytes were never committed :<bytes>" when a byte of it
    // is not committed; nothing changes then.
    void unwrite(const util::Range& r);

    // The URLs whose recorded bytes share a position with the set, in no
    // particular order.
    std::vector<std::string> getUris(const util::RangeSet& rs);
    // A new set with the union of the recorded bytes of the URLs (a URL with
    // no record adds nothing).
    util::RangeSet getRanges(const std::vector<std::string>& uris);
    util::RangeSet getRanges(const std::string& uri);

    // Whether unwrite has ever succeeded on this file.
    bool isEverUnwritten();

    // The URL of the request the calling thread runs when it is a worker of
    // the process-wide fetch pool; none on any other thread.
    static std::optional<std::string> fetchWorkerUrl();

private:
    WriterLookup writerOf_;
    // All under the io lock.
    std::map<std::string, util::RangeSet> urlRanges_;
    bool everUnwritten_ = false;
};

}  // namespace kelvra
