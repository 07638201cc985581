/*
 * Turns connect events into the single set of response headers a cache entry keeps. The adapter
 * handed to the client forwards each event to the extractor, which drops unusable ones, launders
 * the rest into a copy and passes that to the base's setHeaders. A rejected event stores nothing,
 * so a later connection can still supply the headers. Once headers are set, further events are
 * ignored.
 */
#include "durovoveziz/DurovoVezizHeaderExtractor.h"

#include "kelvra/event/ConnectEvent.h"
#include "mesh/Caw.h"
#include "net/HttpHeadersParser.h"
#include "platform/Logging.h"

#include <algorithm>
#include <cstdint>

namespace durovoveziz {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.DurovoVezizHeaderExtractor");
    return l;
}

// The address is only printed in decimal, to tell listeners apart in the log; it is never
// followed.
std::string hashOf(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

DurovoVezizHeaderExtractor::DurovoVezizHeaderExtractor(std::shared_ptr<kelvra::KelvraClient> client,
                                                       const platform::URL& authority,
                                                       std::vector<std::string> metadataSources)
    : KelvraHeaderExtractor(std::move(client)),
      authorityUri_(authority.toString()),
      metadataSources_(std::move(metadataSources)) {}

// Needs an extractor already owned by a shared_ptr, since shared_from_this fails otherwise, so it
// cannot be called from the constructor.
std::shared_ptr<kelvra::event::ConnectListener> DurovoVezizHeaderExtractor::getConnectListener() {
    return std::make_shared<DurovoVezizConnectAdapter>(
        std::static_pointer_cast<DurovoVezizHeaderExtractor>(shared_from_this()));
}

// The locked pointer keeps the extractor alive for the whole call; once the extractor is gone,
// events are dropped silently.
void DurovoVezizHeaderExtractor::DurovoVezizConnectAdapter::connected(const kelvra::event::ConnectEvent& e) {
    if (auto extractor = extractor_.lock()) extractor->connected(e, this);
}

void DurovoVezizHeaderExtractor::connected(const kelvra::event::ConnectEvent& e, const void* adapter) {
    if (getHeaders()) return;
    if (!e.getURL()) {
        LOG4CXX_WARN(logger(), "Null URL from connect event");
        return;
    }
    if (!e.getHeaders()) {
        LOG4CXX_WARN(logger(), "Null headers from connect event");
        return;
    }
    const std::string u = e.getURL()->toString();
    const net::EndToEndHeaders& h = *e.getHeaders();
    // URLs are compared as exact toString text. The authority is tested first, so the 503 and
    // warning checks below never apply to it, even if it is also listed as a metadata source.
    if (u == authorityUri_) {
        LOG4CXX_DEBUG(logger(), "Headers extracted from authority " << authorityUri_ << " by " << hashOf(adapter)
                                                                     << ": " << h.toString());
    } else {
        if (std::find(metadataSources_.begin(), metadataSources_.end(), u) == metadataSources_.end() ||
            h.getResponseCode() == 503)
            return;
        // Looked up without regard to case, which covers the exact and the
        // lower-case spelling alike.
        const std::optional<std::string> warning = h.getHeader("X-Gateway-Warning");
        if (warning && *warning == REVALIDATION_PENDING) {
            LOG4CXX_DEBUG(logger(), "Received revalidation warning from metadata source " << u << " by "
                                                                                            << hashOf(adapter));
            return;
        }
        LOG4CXX_DEBUG(logger(), "Headers extracted from metadata source " << u << ":" << h.toString());
    }
    net::EndToEndHeaders h2 = launderHeaders(h);
    LOG4CXX_DEBUG(logger(), "Headers laundered to " << h2.toString());
    setHeaders(h2);
}

net::EndToEndHeaders DurovoVezizHeaderExtractor::launderHeaders(const net::EndToEndHeaders& h) {
    net::EndToEndHeaders h2(h);
    if (h2.getResponseCode() == 206) {
        // The total has to be read before Content-Range is removed. For "bytes 0-99/1000" with
        // Content-Length 100, the copy ends up with Content-Length 1000 and no Content-Range.
        auto view = std::make_shared<net::EndToEndHeaders>(h);
        const int64_t size = net::HttpHeadersParser(view).getFileSize();
        h2.setResponseCode(200);
        h2.setResponseMessage(std::string("OK"));
        h2.removeHeader("Content-Length");
        // A negative size means the total is unknown; the part's own length is already gone by
        // then.
        if (size >= 0) h2.addHeader("Content-Length", std::to_string(size), true);
        h2.removeHeader("Content-Range");
    }
    for (std::string_view name : mesh::Caw::HEADERS) h2.removeHeader(std::string(name));
    h2.removeHeader("X-Available-Ranges");
    h2.removeHeader("X-Scheduled-Ranges");
    return h2;
}

}  // namespace durovoveziz
