#pragma once
// Decides, node by node, whether downloaded content matches a received tree:
// it waits until the calculated nodes covering a byte range exist, reads each
// with its received counterpart and reports the node's byte range as a
// success or a failure. A failed node is erased from the calculated tree with
// its subtree, so it is computed again once its content has been fetched
// anew, and compared again until it matches or the comparator is closed.
//
// Nodes pair by the content they span: received level l pairs with the
// calculated level whose nodes span as much (the two level counts differ for
// a standard serialised tree of a power-of-two leaf count). Spans, level
// indexes and reported ranges are those of the received tree.

#include "thex/HashCompareCallback.h"
#include "thex/HashTreeParameters.h"
#include "thex/ThexFile.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include "platform/Logging.h"
#include "platform/Monitor.h"

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <vector>

namespace thex {

class ThexFileComparator {
public:
    static constexpr std::chrono::milliseconds WAIT_PERIOD{15000};

    // Both files must be initialized (platform::IllegalStateException
    // otherwise). waitPeriod: how long one wait for calculated nodes lasts
    // before the closed flag is tested again.
    ThexFileComparator(std::shared_ptr<ThexFile> calculated, std::shared_ptr<ThexFile> received,
                       std::shared_ptr<HashCompareCallback> callback,
                       std::chrono::milliseconds waitPeriod = WAIT_PERIOD);

    // Compares every node of the (received) level that covers the range;
    // returns once all have matched or the comparator is closed. A level
    // below the tree's last is lowered to it. platform::NullPointerException
    // "Must provide an instance of HashCompareCallback",
    // platform::IllegalStateException "Calculated thex file is not
    // initialized" / "Received thex file is not initialized" / "Invalid
    // verification range covering", platform::IllegalArgumentException
    // "Level " + l + " does not exist"; read failures of either tree pass on.
    void compare(const util::Range& range, int32_t level, bool flag);
    // One node; on a match j leaves pending.
    void compare(int32_t level, int64_t levelIndex, const util::Range& range, util::RangeSet& pending);

    bool isClosed() const;
    void close();

    // Tells whether the content bytes of a range are all in the data file.
    using ContentReady = std::function<bool(const util::Range&)>;
    // A node whose content is all there but that is still not computed
    // after a whole wait period (its content came back without being
    // written again, as bytes a repair trusts are) is computed from the
    // content on disk. Without it such a node is waited for.
    void setContentReady(ContentReady ready);

private:
    std::shared_ptr<ThexFile> calculated_;
    std::shared_ptr<ThexFile> received_;
    std::shared_ptr<HashCompareCallback> callback_;
    HashTreeParameters params_;
    HashTreeParameters calculatedParams_;
    int32_t maxLevel_;
    std::vector<uint8_t> recBuf_;
    std::vector<uint8_t> calcBuf_;
    std::chrono::milliseconds waitPeriod_;
    ContentReady contentReady_;
    bool closed_ = false;
    mutable platform::Monitor monitor_;
    log4cxx::LoggerPtr log_;
    log4cxx::LoggerPtr digestLog_;
};

}  // namespace thex
