#pragma once
// The cache context's default client factory: the engine objects of a
// download run on the process-wide dispatch pool and on the context's timer,
// so the number of threads does not grow with the number of downloads. The
// factory keeps nothing of what it makes; sources, verifiers and listeners
// are the caller's to attach. Clients do not own the pool's dispatches nor
// the timer: closing one leaves them running for the others.

#include "durovoveziz/KelvraClientFactory.h"

#include <memory>

namespace util {
class NameableTimer;
}

namespace durovoveziz {

class SimpleKelvraClientFactory : public KelvraClientFactory {
public:
    explicit SimpleKelvraClientFactory(std::shared_ptr<util::NameableTimer> timer) : timer_(std::move(timer)) {}

    // Nothing to keep.
    void setContext(const std::shared_ptr<DurovoVezizContext>&) override {}
    const std::shared_ptr<util::NameableTimer>& getTimer() const { return timer_; }

    // Takes the next client dispatch of the pool, then the next internal
    // one; the arguments play no part.
    std::shared_ptr<kelvra::KelvraClient> createKelvraClient(const std::string& uri,
                                                             const std::shared_ptr<net::HttpHeaders>& headers,
                                                             const std::shared_ptr<Metadata>& metadata) override;
    // A new engine context on the factory's timer, then the next internal
    // dispatch of the pool, which delivers the downloader's events.
    std::shared_ptr<kelvra::RangeDownloader> createRangeDownloader(
        const platform::URL& url, std::shared_ptr<io::Raf> raf, std::optional<util::Range> range,
        std::shared_ptr<const net::HttpHeaders> headers) override;

private:
    const std::shared_ptr<util::NameableTimer> timer_;
};

}  // namespace durovoveziz
