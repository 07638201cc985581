#pragma once
// The repair engine as the downloader sees it: the engine that re-fetches
// ranges the verifier found corrupt. It lives on the internal dispatch like
// the download engine and fires connect and download events there. Known to
// the downloader as DefaultKelvraDownloader::RepairEngine; a header of its own
// so that an implementation (kelvra::RepairEngine, test stand-ins) does not
// pull in the whole downloader.

#include "kelvra/event/ConnectSource.h"
#include "kelvra/event/DownloadSource.h"
#include "util/Range.h"

#include <memory>

namespace kelvra {

namespace verifier {
class HeaderVerifier;
}  // namespace verifier

class RangeSource;
class RepairRaf;

class DownloaderRepairEngine : public event::ConnectSource, public event::DownloadSource {
public:
    ~DownloaderRepairEngine() override = default;
    virtual void setHeaderVerifier(std::shared_ptr<verifier::HeaderVerifier> hv) = 0;
    virtual void setRepairRaf(std::shared_ptr<RepairRaf> raf) = 0;
    // platform::IllegalArgumentException "Incompatible RangeSource, uses
    // different dispatch." for a source of another dispatch.
    virtual void addRangeSource(std::shared_ptr<RangeSource> source) = 0;
    virtual void repair(const util::Range& r) = 0;
    virtual void repaired(const util::Range& r) = 0;
    // False only when no range is under repair, so that a verified range
    // has nothing to finish: any thread. The downloader then skips the
    // round trip to the internal dispatch for it.
    virtual bool isRepairing() const { return true; }
    virtual void close() = 0;
};

}  // namespace kelvra
