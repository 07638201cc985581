/*
 * Builds clients and range downloaders on dispatches taken from the shared pool and on the one
 * timer given to the factory, handing each to the caller without keeping it.
 */
#include "durovoveziz/SimpleKelvraClientFactory.h"

#include "durovoveziz/DispatchPool.h"
#include "io/Raf.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeDownloader.h"
#include "net/HttpHeaders.h"

namespace durovoveziz {

std::shared_ptr<kelvra::KelvraClient> SimpleKelvraClientFactory::createKelvraClient(
    const std::string&, const std::shared_ptr<net::HttpHeaders>&, const std::shared_ptr<Metadata>&) {
    // Taken in separate statements because C++ leaves the evaluation order of call arguments open;
    // this way the client dispatch is always taken first.
    auto clientDispatch = DispatchPool::getClientDispatch();
    auto internalDispatch = DispatchPool::getInternalDispatch();
    return kelvra::KelvraClient::create(std::move(clientDispatch), std::move(internalDispatch), timer_);
}

std::shared_ptr<kelvra::RangeDownloader> SimpleKelvraClientFactory::createRangeDownloader(
    const platform::URL& url, std::shared_ptr<io::Raf> raf, std::optional<util::Range> range,
    std::shared_ptr<const net::HttpHeaders> headers) {
    // Each downloader gets a context of its own, but all of them share the timer. Null headers are
    // passed through as they are.
    auto context = std::make_shared<kelvra::KelvraContext>(timer_);
    auto dispatch = DispatchPool::getInternalDispatch();
    return std::make_shared<kelvra::RangeDownloader>(url, std::move(raf), std::move(range), std::move(headers),
                                                     std::move(dispatch), nullptr, std::move(context));
}

}  // namespace durovoveziz
