#pragma once
// The response headers of a cache entry, taken from the first usable
// connection of a multi-source download: the authority's, or a metadata
// source's (not a 503, not one that announces "revalidation pending");
// every other source's headers never count. They are laundered into the
// headers of a complete 200 response without the engine's bookkeeping
// headers before they are handed to the waiters.
//
// Build one with KelvraHeaderExtractor::create<DurovoVezizHeaderExtractor>(
// client, authority, metadataSources); waitForHeaders is the base's.
//
// launderHeaders(h): a copy of h (status line, every pair in order, the
// excluded names); a 206 becomes 200 "OK" with Content-Length the total
// size from its Content-Range (none when the total is "*", missing or
// unreadable: the size is then not known, and no length is better than a
// wrong one) and no Content-Range; other statuses keep their status line,
// Content-Length and Content-Range. Then every mesh header, X-Available-
// Ranges and X-Scheduled-Ranges go, in any letter case.
//
// Thread-safe: connect events come on the client's dispatch thread; the
// extractor's monitor guards the headers, and is not held while laundering.

#include "kelvra/event/ConnectAdapter.h"
#include "kelvrautil/KelvraHeaderExtractor.h"
#include "net/EndToEndHeaders.h"
#include "platform/URL.h"

#include <memory>
#include <string>
#include <vector>

namespace durovoveziz {

class DurovoVezizHeaderExtractor : public kelvrautil::KelvraHeaderExtractor {
public:
    class DurovoVezizConnectAdapter;

    static constexpr const char* REVALIDATION_PENDING = "revalidation pending";

    static net::EndToEndHeaders launderHeaders(const net::EndToEndHeaders& h);

    const std::string& getAuthorityUri() const { return authorityUri_; }
    const std::vector<std::string>& getMetadataSources() const { return metadataSources_; }

protected:
    std::shared_ptr<kelvra::event::ConnectListener> getConnectListener() override;

private:
    friend class kelvrautil::KelvraHeaderExtractor;
    DurovoVezizHeaderExtractor(std::shared_ptr<kelvra::KelvraClient> client, const platform::URL& authority,
                               std::vector<std::string> metadataSources);

    void connected(const kelvra::event::ConnectEvent& e, const void* adapter);

    const std::string authorityUri_;
    const std::vector<std::string> metadataSources_;
};

// The connect listener of one extractor, which it holds weakly (the client's
// dispatch holds the listener, the extractor the client).
class DurovoVezizHeaderExtractor::DurovoVezizConnectAdapter : public kelvra::event::ConnectAdapter {
public:
    explicit DurovoVezizConnectAdapter(std::weak_ptr<DurovoVezizHeaderExtractor> extractor)
        : extractor_(std::move(extractor)) {}
    void connected(const kelvra::event::ConnectEvent& e) override;

private:
    const std::weak_ptr<DurovoVezizHeaderExtractor> extractor_;
};

}  // namespace durovoveziz
