/*
 * Chooses the byte sources of a download and feeds later discoveries into its client. sourcesFor
 * turns a URI and a kind into source records with customized URLs; addSources hands a list to the
 * client and, when gateway URNs were registered, wires a discovery listener, an optional
 * association listener and a clean-up listener to it. Reported locations then arrive in
 * N2LDiscoveryListener, whose lock guards what was seen and added. It and CleanerUpper hold the
 * client weakly, so neither keeps it alive. CleanerUpper ends discovery once, at an end event or
 * at its own destruction, whichever comes first.
 */
#include "tandrix/TandrixSourceManager.h"

#include "durovoveziz/DurovoVezizUrlContextImpl.h"
#include "durovoveziz/SourceFactory.h"
#include "durovoveziz/strategy/DownloadStrategy.h"
#include "durovoveziz/strategy/StrategySelector.h"
#include "kelvra/DefaultKelvraDownloader.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "kelvrautil/GatewayVerifier.h"
#include "kelvrautil/NameToLocationConnectListener.h"
#include "mesh/DiscoveryEvent.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/gateway/UrnAssociationConnectListener.h"
#include "tandrix/supplemental/PolicyLookup.h"

#include <algorithm>
#include <any>
#include <functional>
#include <typeinfo>

namespace tandrix {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.TandrixSourceManager");
    return l;
}

using Context = durovoveziz::DurovoVezizUrlCustomizer::DurovoVezizUrlContext;

// The customizers read the context only; their interface takes it as a
// plain pointer.
net::UrlCustomizer::Context* asContext(const Context& context) { return const_cast<Context*>(&context); }

std::string describe(const durovoveziz::Source& source) {
    if (auto* record = dynamic_cast<const TandrixSourceManager::TandrixSource*>(&source)) return record->toString();
    return "Source[uri='" + source.getUri() + "',url='" + source.getUrl().toExternalForm() +
           "',type=" + source.getDataSourceType().toString() + "]";
}

std::string describe(const TandrixSourceManager::SourceList& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + describe(*list[i]);
    return out + "]";
}

// sourcesFor and addSources both pick their factory here, from a URI and the request headers. A
// missing strategy or factory throws, so callers use the result without a null test.
std::shared_ptr<durovoveziz::SourceFactory> factoryFor(TandrixContext& context, const std::string& uri,
                                                       const std::shared_ptr<net::HttpHeaders>& headers) {
    auto strategy = context.getStrategySelector()->select(uri, headers);
    if (!strategy) throw platform::IllegalStateException("No download strategy for " + uri);
    auto factory = strategy->getSourceFactory();
    if (!factory) throw platform::IllegalStateException("Download strategy " + strategy->getId() + " has no source factory");
    return factory;
}

}  // namespace

// --- TandrixSource ----------------------------------------------------------

TandrixSourceManager::TandrixSource::TandrixSource(std::string uri, platform::URL url, DataSourceType dst)
    : uri_(std::move(uri)), url_(std::move(url)), dst_(dst) {}

platform::URL TandrixSourceManager::TandrixSource::getUrl() const {
    std::lock_guard<std::mutex> guard(lock_);
    return url_;
}

void TandrixSourceManager::TandrixSource::setUrl(const platform::URL& url) {
    std::lock_guard<std::mutex> guard(lock_);
    url_ = url;
}

std::string TandrixSourceManager::TandrixSource::toString() const {
    return "TandrixSource[uri='" + uri_ + "',url='" + getUrl().toExternalForm() + "',type=" + dst_.toString() + "]";
}

// --- manager ----------------------------------------------------------------

TandrixSourceManager::TandrixSourceManager(const std::shared_ptr<TandrixContext>& context)
    : scc_(context),
      maxDiscoveredSources_(std::max(0, platform::SystemProperties::getInteger(MAX_DISCOVERED_SOURCES_PROPERTY,
                                                                               DEFAULT_MAX_DISCOVERED_SOURCES))) {
    // A null pointer merely leaves scc_ empty, so testing it after the initializers is early
    // enough. A negative property value becomes 0, and with 0 the size test in sourceDiscovered
    // already turns away the first location.
    if (!context) throw platform::NullPointerException("context");
}

// The strong pointer keeps the context alive while the caller works; keeping one in the manager
// would form an ownership cycle with the context.
std::shared_ptr<TandrixContext> TandrixSourceManager::context() const {
    auto context = scc_.lock();
    if (!context) throw platform::IllegalStateException("The engine context is gone");
    return context;
}

// Makes three passes over one list: base sources of the asked kind, their numbered copies, then
// customizing. Copies come before customizing so that they pass through it like their bases.
TandrixSourceManager::SourceList TandrixSourceManager::sourcesFor(const std::string& uri, const Context& context) {
    const DataSourceType kind = context.getDataSourceType();
    const auto factory = factoryFor(*this->context(), uri, context.getHeaders());
    const auto customizer = factory->getUrlCustomizer();
    if (!customizer) throw platform::IllegalStateException("Source factory without URL customizer");

    SourceList list;
    if (kind == DataSourceType::METADATA) {
        list = factory->getGatewaySourcesFor(context);
    } else if (kind == DataSourceType::AUTHORITY) {
        try {
            list.push_back(std::make_shared<TandrixSource>(uri, customizer->createUrl(uri, asContext(context)), kind));
        } catch (const platform::IOException& e) {
            LOG4CXX_ERROR(logger(), "Unable to create authority URL: " << uri << " " << platform::describe(e));
            return {};
        }
    } else if (kind == DataSourceType::EXTERNAL_MIRROR) {
        list = factory->getExplictMirrorsFor(uri, context);
    } else if (kind == DataSourceType::VRELL_MIRROR) {
        list = factory->getSupplementalMirrorsFor(uri, context);
    } else {
        throw platform::UnsupportedOperationException(
            std::string("Currently only ") + DataSourceType::EXTERNAL_MIRROR.getName() + ", " +
            DataSourceType::VRELL_MIRROR.getName() + " and " + DataSourceType::METADATA.getName() +
            " types are supported.");
    }
    // Null entries go before the loops below, which dereference each element without a test.
    list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());

    const int32_t n = factory->getMultiplicity(kind);
    if (kind != DataSourceType::METADATA && n > 1) {
        // The number of bases is taken before copies join the same list, or copies would be copied
        // in turn without end. With two bases and n = 3, i runs over 2 and 3 for each and the list
        // ends with 6 entries; n of 1 or less adds none.
        const size_t bases = list.size();
        for (size_t b = 0; b < bases; ++b) {
            const std::string base = list[b]->getUri();
            for (int32_t i = 2; i <= n; ++i) {
                const std::string copy = base + "#" + std::to_string(i);
                try {
                    list.push_back(std::make_shared<TandrixSource>(copy, customizer->createUrl(copy, asContext(context)),
                                                                   kind));
                } catch (const platform::IOException& e) {
                    LOG4CXX_WARN(logger(), "Unable to create pseudo-url: " << copy << ": " << e.what());
                }
            }
        }
    }

    for (const auto& source : list) {
        // A failed customizing leaves that source with the URL it had, and the loop goes on with
        // the others.
        try {
            const platform::URL customized = customizer->customizeUrl(source->getUrl(), asContext(context));
            if (auto record = std::dynamic_pointer_cast<TandrixSource>(source)) record->setUrl(customized);
        } catch (const platform::IOException& e) {
            LOG4CXX_WARN(logger(), "Error customizing " << source->getUri() << "using original " << platform::describe(e));
        }
    }
    if (logger()->isDebugEnabled()) {
        const auto* impl = dynamic_cast<const durovoveziz::DurovoVezizUrlContextImpl*>(&context);
        LOG4CXX_DEBUG(logger(), "sourcesFor(uri='" << uri << "',urlContext='"
                                                  << (impl ? impl->toString() : context.getAuthoritativeUri())
                                                  << "')=>" << describe(list));
    }
    return list;
}

// Context and factory are resolved before the client is changed, so a failure there leaves it
// without new sources. Listeners are attached only when at least one gateway URN was registered.
void TandrixSourceManager::addSources(const std::shared_ptr<durovoveziz::Source>& authority,
                                      const std::shared_ptr<net::HttpHeaders>& requestHeaders,
                                      const SourceList& sources, const std::shared_ptr<kelvra::KelvraClient>& client) {
    if (!authority) throw platform::NullPointerException("authority");
    if (!client) throw platform::NullPointerException("client");
    LOG4CXX_DEBUG(logger(), "addSources(authority='" << describe(*authority) << "',sources=" << describe(sources)
                                                      << ",client=" << client->toString() << ")");
    const auto scc = context();
    const auto factory = factoryFor(*scc, authority->getUri(), requestHeaders);

    std::vector<std::string> urns;
    const auto hv = client->getDownloader()->getHeaderVerifier();
    const auto gv = std::dynamic_pointer_cast<kelvrautil::GatewayVerifier>(hv);
    if (!gv) client->setProperty(SCHEDULE_NON_AUTHORITATIVE_SOURCES, "true");
    for (const auto& source : sources) {
        if (!source) continue;
        if (source->getDataSourceType() == DataSourceType::METADATA) {
            if (gv) {
                // The URN reaches the verifier before the URL reaches the client, so the source is
                // not added with its URN still unregistered. Sources sharing one URI leave a
                // single entry in urns.
                gv->addGatewayUrn(source->getUri());
                if (std::find(urns.begin(), urns.end(), source->getUri()) == urns.end()) urns.push_back(source->getUri());
            } else {
                LOG4CXX_WARN(logger(), "Verifier must be a gateway verifier"
                                           << (hv ? std::string(typeid(*hv).name()) : std::string("null")));
            }
        }
        client->addSource(source->getUrl());
    }
    if (urns.empty()) return;

    // The authority joins after the emptiness test; earlier, it would keep urns from ever being
    // empty and attach the listeners to every download.
    urns.push_back(authority->getUri());
    auto discovery = std::make_shared<N2LDiscoveryListener>(authority, factory, requestHeaders, client,
                                                            maxDiscoveredSources_);
    auto nlcl = std::make_shared<kelvrautil::NameToLocationConnectListener>(urns, discovery);
    LOG4CXX_DEBUG(logger(), "Adding I2Ls listener for " << authority->getUri());
    std::shared_ptr<gateway::UrnAssociationConnectListener> association;
    {
        // The pointer form of any_cast gives null when the attribute is absent or holds another
        // type, where the value form would throw.
        const std::any attribute = scc->getAttribute(gateway::UrnAssociationConnectListener::ATTRIBUTE_KEY);
        if (const auto* held = std::any_cast<std::shared_ptr<gateway::UrnAssociationConnectListener>>(&attribute))
            association = *held;
    }
    // The clean-up exists before anything it undoes, so that a failure on
    // the way still ends the discovery thread (its destructor does).
    auto cleaner = std::make_shared<CleanerUpper>(nlcl, client, association);
    client->addConnectListener(nlcl);
    if (association) {
        // Associating comes before attaching, so the URNs are in place when the listener gets its
        // first response.
        association->associateGatewayUrns(authority->getUri(), urns);
        client->addConnectListener(association);
    }
    client->addDownloadListener(cleaner);
}

// --- N2LDiscoveryListener ---------------------------------------------------

TandrixSourceManager::N2LDiscoveryListener::N2LDiscoveryListener(std::shared_ptr<durovoveziz::Source> authority,
                                                                 std::shared_ptr<durovoveziz::SourceFactory> factory,
                                                                 std::shared_ptr<net::HttpHeaders> requestHeaders,
                                                                 const std::shared_ptr<kelvra::KelvraClient>& client,
                                                                 int32_t maxSources)
    : authority_(std::move(authority)),
      factory_(std::move(factory)),
      requestHeaders_(std::move(requestHeaders)),
      client_(client),
      maxSources_(maxSources) {}

std::vector<std::string> TandrixSourceManager::N2LDiscoveryListener::getAdded() const {
    std::lock_guard<std::mutex> guard(lock_);
    return added_;
}

// Checks a location, marks it under the lock, then builds its URL and adds it with the lock
// released, so getAdded need not wait for that work. The strong pointer keeps the client alive
// until the method returns.
void TandrixSourceManager::N2LDiscoveryListener::sourceDiscovered(const mesh::DiscoveryEvent& e) {
    const std::string location = e.getUrl();
    const auto client = client_.lock();
    if (!client || client->isClosed()) return;
    if (!supplemental::PolicyLookup::isHttpUrl(location)) {
        LOG4CXX_WARN(logger(), "Not adding a discovered location that is not an http or https URL: " << location);
        return;
    }
    {
        // Test and insert share one lock, so of two simultaneous reports of one location a single
        // one passes. Repeats leave before the bound is tested and cause no warning. With a bound
        // of 16, sixteen entries in added_ turn away the next new location, and boundLogged_ keeps
        // the later refusals silent.
        std::lock_guard<std::mutex> guard(lock_);
        if (location == authority_->getUri() || location == authority_->getUrl().toExternalForm()) return;
        if (seen_.count(location)) return;
        if (static_cast<int32_t>(added_.size()) >= maxSources_) {
            if (!boundLogged_) {
                LOG4CXX_WARN(logger(), "Download of " << authority_->getUri() << " already has " << maxSources_
                                                      << " discovered sources; ignoring " << location << " and later ones");
                boundLogged_ = true;
            }
            return;
        }
        // Marked before the URL is built, so a location that fails below is not tried again. It
        // uses up no place, since the bound counts added_ and not seen_.
        seen_.insert(location);
    }
    try {
        const durovoveziz::DurovoVezizUrlContextImpl context(*authority_, requestHeaders_, nullptr,
                                                             DataSourceType::EXTERNAL_MIRROR);
        const auto customizer = factory_->getUrlCustomizer();
        // Both URL steps come before addSource: an IOException from either leaves the client and
        // added_ unchanged.
        platform::URL url = customizer->createUrl(location, asContext(context));
        url = customizer->customizeUrl(url, asContext(context));
        client->addSource(url);
        {
            std::lock_guard<std::mutex> guard(lock_);
            added_.push_back(location);
        }
        LOG4CXX_DEBUG(logger(), "Added discovered source " << location << " to the download of " << authority_->getUri());
    } catch (const platform::IOException& ex) {
        LOG4CXX_WARN(logger(), "Unable to use discovered location " << location << ": " << platform::describe(ex));
    }
}

// --- CleanerUpper -----------------------------------------------------------

TandrixSourceManager::CleanerUpper::CleanerUpper(
    std::shared_ptr<kelvrautil::NameToLocationConnectListener> nlcl, const std::shared_ptr<kelvra::KelvraClient>& client,
    std::shared_ptr<gateway::UrnAssociationConnectListener> association)
    : nlcl_(std::move(nlcl)), client_(client), association_(std::move(association)) {}

// Serves a download that ended without an event. It closes the listener but removes nothing from
// the client: shared_from_this throws here, as no shared_ptr owns the object any more. After
// doClose, closed_ is set and nothing is left to do.
TandrixSourceManager::CleanerUpper::~CleanerUpper() {
    if (closed_.exchange(true)) return;
    try {
        closeListener();
    } catch (...) {
        // Destructors never throw.
    }
}

// Logs a failure instead of passing it on, so doClose still gets to its removals.
void TandrixSourceManager::CleanerUpper::closeListener() {
    try {
        nlcl_->close();
    } catch (const std::exception& ex) {
        LOG4CXX_WARN(logger(), "Closing the name-to-location listener failed: " << platform::describe(ex));
    }
}

void TandrixSourceManager::CleanerUpper::doClose(const kelvra::event::DownloadEvent&) {
    // exchange sets the flag and returns its old value in one step, so of several end events, even
    // on different threads, only the first goes on.
    if (closed_.exchange(true)) return;
    // Closing comes before the client lookup, because discovery has to end even when the client is
    // already gone.
    closeListener();
    const auto client = client_.lock();
    if (!client) return;
    // Each removal catches its own platform exceptions, so one such failure does not keep the
    // others from running.
    auto remove = [](const char* what, const std::function<void()>& action) {
        try {
            action();
        } catch (const platform::Exception& ex) {
            LOG4CXX_DEBUG(logger(), "Removing the " << what << " failed: " << ex.what());
        }
    };
    remove("name-to-location listener", [&] { client->removeConnectListener(nlcl_); });
    if (association_) remove("association listener", [&] { client->removeConnectListener(association_); });
    // Comes last, as the client may drop its reference here. The pointer from shared_from_this
    // keeps the object alive during the call, and no member is used after it.
    remove("clean-up listener", [&] { client->removeDownloadListener(shared_from_this()); });
}

}  // namespace tandrix
