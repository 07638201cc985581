#pragma once
// The engine's source manager: which byte sources a download uses, in which
// order, and how the further ones reach a running client.
//
// sourcesFor(uri, context) lists the sources of the one kind the context
// asks for, from the source factory of the strategy the context's selector
// picks for the URI and the request headers:
//   authority        the URI itself, then its numbered copies U#2 ... U#n
//   metadata         the factory's gateway sources (never copied)
//   external mirror  the factory's explicit mirrors, then their copies
//   vrell mirror     the factory's supplemental mirrors, then their copies
// n is the factory's multiplicity of the kind; copies are grouped by base
// (B1, B2, B1#2, B1#3, B2#2, B2#3); every URL is made with the factory's
// customizer (createUrl) and then passed through it (customizeUrl). The
// fragment of a copy is never sent: it only makes the engine hold several
// connections to one resource as several sources. Other kinds fail with
// platform::UnsupportedOperationException.
//
// addSources(authority, headers, sources, client) makes every source a range
// source of the client. Without a gateway verifier on the client, the
// client may use its non-authoritative sources at once; with one, each
// gateway source's URN is registered with the verifier, and the download
// gets, until its end (or its close, which ends it), a name-to-location
// listener on the responses of its gateway sources and its authority, the
// engine's URN association listener when the context has one, and a clean-up
// listener that takes both off again and ends the discovery thread.
//
// A location a gateway's name-to-locations service reports becomes a further
// source of the client only when it is an http or https URL, new to the
// download, and within the bound per download (the system property
// MAX_DISCOVERED_SOURCES_PROPERTY, default 16). It counts as an external
// mirror: not authoritative and without the browser's cookies (its URL goes
// through the factory's customizer as an external mirror's), so its bytes
// wait for the verifier like any mirror's.
//
// The manager keeps the context weakly (the context owns it) and holds no
// other state: one manager serves all requests at once.

#include "durovoveziz/Source.h"
#include "durovoveziz/SourceManager.h"
#include "kelvra/event/DownloadAdapter.h"
#include "kelvrautil/DataSourceType.h"
#include "mesh/DiscoveryListener.h"
#include "net/HttpHeaders.h"
#include "platform/URL.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace durovoveziz {
class SourceFactory;
}

namespace kelvrautil {
class NameToLocationConnectListener;
}

namespace tandrix {

namespace gateway {
class UrnAssociationConnectListener;
}

class TandrixContext;

class TandrixSourceManager : public durovoveziz::SourceManager {
public:
    using DataSourceType = kelvrautil::DataSourceType;
    using SourceList = std::vector<std::shared_ptr<durovoveziz::Source>>;

    static constexpr const char* MAX_DISCOVERED_SOURCES_PROPERTY = "tandrix.sourcemanager.maxDiscoveredSources";
    static constexpr int32_t DEFAULT_MAX_DISCOVERED_SOURCES = 16;
    static constexpr const char* SCHEDULE_NON_AUTHORITATIVE_SOURCES = "kelvra.scheduleNonAuthoritativeSources";

    // The one source record of the request policy.
    class TandrixSource : public durovoveziz::Source {
    public:
        TandrixSource(std::string uri, platform::URL url, DataSourceType dst);

        platform::URL getUrl() const override;
        std::string getUri() const override { return uri_; }
        DataSourceType getDataSourceType() const override { return dst_; }
        // Replaces the URL by its customized form (the manager, before the
        // record is handed out).
        void setUrl(const platform::URL& url);

        // TandrixSource[uri='...',url='...',type=<kind>]
        std::string toString() const;

    private:
        const std::string uri_;
        mutable std::mutex lock_;
        platform::URL url_;  // guarded by lock_
        const DataSourceType dst_;
    };

    // Takes the discovered locations of one download to its client.
    class N2LDiscoveryListener : public mesh::DiscoveryListener {
    public:
        N2LDiscoveryListener(std::shared_ptr<durovoveziz::Source> authority,
                             std::shared_ptr<durovoveziz::SourceFactory> factory,
                             std::shared_ptr<net::HttpHeaders> requestHeaders,
                             const std::shared_ptr<kelvra::KelvraClient>& client, int32_t maxSources);
        void sourceDiscovered(const mesh::DiscoveryEvent& e) override;
        // The locations made sources so far.
        std::vector<std::string> getAdded() const;

    private:
        const std::shared_ptr<durovoveziz::Source> authority_;
        const std::shared_ptr<durovoveziz::SourceFactory> factory_;
        const std::shared_ptr<net::HttpHeaders> requestHeaders_;
        // The client holds this listener (through the discovery objects it
        // owns), so the listener must not hold the client.
        const std::weak_ptr<kelvra::KelvraClient> client_;
        const int32_t maxSources_;
        mutable std::mutex lock_;
        std::set<std::string> seen_;       // guarded by lock_
        std::vector<std::string> added_;   // guarded by lock_
        bool boundLogged_ = false;         // guarded by lock_
    };

    // Ends the discovery objects of one download at its first end event; a
    // clean-up never run by an event runs when the client lets the
    // listener go.
    class CleanerUpper : public kelvra::event::DownloadAdapter,
                         public std::enable_shared_from_this<CleanerUpper> {
    public:
        CleanerUpper(std::shared_ptr<kelvrautil::NameToLocationConnectListener> nlcl,
                     const std::shared_ptr<kelvra::KelvraClient>& client,
                     std::shared_ptr<gateway::UrnAssociationConnectListener> association);
        ~CleanerUpper() override;

        void downloadCompleted(const kelvra::event::DownloadEvent& e) override { doClose(e); }
        void downloadFailed(const kelvra::event::DownloadEvent& e) override { doClose(e); }
        void downloadCanceled(const kelvra::event::DownloadEvent& e) override { doClose(e); }
        void doClose(const kelvra::event::DownloadEvent& e);
        bool isClosed() const { return closed_.load(); }

    private:
        void closeListener();

        const std::shared_ptr<kelvrautil::NameToLocationConnectListener> nlcl_;
        const std::weak_ptr<kelvra::KelvraClient> client_;
        const std::shared_ptr<gateway::UrnAssociationConnectListener> association_;
        std::atomic<bool> closed_{false};
    };

    explicit TandrixSourceManager(const std::shared_ptr<TandrixContext>& context);

    SourceList sourcesFor(const std::string& uri,
                          const durovoveziz::DurovoVezizUrlCustomizer::DurovoVezizUrlContext& context) override;
    void addSources(const std::shared_ptr<durovoveziz::Source>& authority,
                    const std::shared_ptr<net::HttpHeaders>& requestHeaders, const SourceList& sources,
                    const std::shared_ptr<kelvra::KelvraClient>& client) override;

    int32_t getMaxDiscoveredSources() const { return maxDiscoveredSources_; }

private:
    std::shared_ptr<TandrixContext> context() const;

    const std::weak_ptr<TandrixContext> scc_;
    const int32_t maxDiscoveredSources_;
};

}  // namespace tandrix
