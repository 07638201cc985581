// The serving road of one request: cached headers (HEAD), the live download
// of the same content, the complete stored file, the resume of a partly
// stored file, a new download, or the authority directly (HEAD); stale
// copies are revalidated and response headers stored for later requests.

#include "durovoveziz/DurovoVezizConnection.h"

#include "durovoveziz/StoreLock.h"
#include "durovoveziz/CacheRulesEvaluator.h"
#include "durovoveziz/CacheRulesFactory.h"
#include "durovoveziz/DownloadDelegate.h"
#include "durovoveziz/DownloadVisualizers.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/DurovoVezizUrlContextImpl.h"
#include "durovoveziz/DurovoVezizUrlCustomizer.h"
#include "durovoveziz/DurovoVezizUtil.h"
#include "durovoveziz/GlobalStats.h"
#include "durovoveziz/KelvraClientDownloadDelegate.h"
#include "durovoveziz/KelvraClientFactory.h"
#include "durovoveziz/KelvraFileEntry.h"
#include "durovoveziz/KelvraFileStore.h"
#include "durovoveziz/Metadata.h"
#include "durovoveziz/MetadataStore.h"
#include "durovoveziz/RafFileEntry.h"
#include "durovoveziz/SourceFactory.h"
#include "durovoveziz/SourceManager.h"
#include "durovoveziz/VerifierFactory.h"
#include "durovoveziz/strategy/DownloadStrategy.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/verifier/ContentVerifier.h"
#include "kelvra/verifier/DualVerifier.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/SingleSourceHeaderVerifier.h"
#include "net/Duri.h"
#include "net/EndToEndHeaders.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "store/AbstractObjectStore.h"
#include "store/FileStore.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <string_view>
#include <typeinfo>

namespace durovoveziz {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.DurovoVezizConnection");
    return log;
}

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::shared_ptr<net::EndToEndHeaders> copyOf(const net::HttpHeaders& h) {
    auto copy = std::make_shared<net::EndToEndHeaders>(h.getResponseCode(), h.getResponseMessage(),
                                                       h.getRequestMethod());
    copy->addHeaders(h);
    return copy;
}

void closeQuietly(std::shared_ptr<platform::InputStream>& stream) {
    if (!stream) return;
    try {
        stream->close();
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Closing an unused body: " << e.what());
    }
    stream.reset();
}

void closeQuietly(const std::shared_ptr<KelvraFileEntry>& entry) {
    if (!entry) return;
    try {
        entry->close();
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Closing the live entry: " << e.what());
    }
}

// The one value of a header the rules read by its last value.
std::optional<std::string> lastValue(const net::HttpHeaders& h, const char* name) {
    return h.getHeader(std::string(name));
}

// Whether a fresh HEAD answer describes the same content as a stored record:
// every validator and size that both carry agrees, and at least one exists.
bool sameContent(const net::HttpHeaders& a, const net::HttpHeaders& b) {
    bool compared = false;
    for (const char* name : {"ETag", "Last-Modified", "Content-Length"}) {
        auto x = lastValue(a, name);
        auto y = lastValue(b, name);
        if (x && y) {
            if (*x != *y) return false;
            compared = true;
        }
    }
    return compared;
}

}  // namespace

DurovoVezizConnection::FileData DurovoVezizConnection::newFileData(const std::string& uri, int64_t startMillis) const {
    FileData data;
    data.urn = net::Duri(startMillis, uri).toString();
    auto store = kelvraFileStore();
    if (!store) throw platform::IOException("The cache has no download store");
    data.fileName = store->pickUniqueFileName(uri, startMillis);
    return data;
}

std::vector<std::shared_ptr<Source>> DurovoVezizConnection::sourcesFor(const std::string& uri,
                                                                     const std::shared_ptr<Source>& authority,
                                                                     const kelvrautil::DataSourceType& kind) const {
    auto manager = context_->getSourceManager();
    if (!manager) return {};
    if (!authority) {
        DurovoVezizUrlContextImpl urlContext(uri, std::nullopt, requestSnapshot_ ? requestSnapshot_ : request_->getImmutable(),
                                             nullptr, kind);
        return manager->sourcesFor(uri, urlContext);
    }
    DurovoVezizUrlContextImpl urlContext(*authority, request_, cachedMetadata_, kind);
    return manager->sourcesFor(uri, urlContext);
}

int64_t DurovoVezizConnection::doConnect(const std::string& url, int64_t startMillis) {
    // 1. Statistics line, once per serving.
    if (!lookingAgain_) {
        const int32_t n = totalct_.fetch_add(1);
        if (n % 50 == 0) GlobalStats::log("Total : " + std::to_string(n));
    }

    // The request as it stands for this look: the source look-up and the
    // rules read one snapshot instead of taking a copy each.
    requestSnapshot_ = request_->getImmutable();

    // 2. Annotations.
    std::shared_ptr<DurovoVezizUrlCustomizer> customizer;
    if (strategy_) {
        if (auto sourceFactory = strategy_->getSourceFactory()) customizer = sourceFactory->getUrlCustomizer();
    }
    if (!customizer) customizer = context_->getUrlCustomizer();
    std::map<std::string, std::string> annotations;
    const std::string uri = customizer ? customizer->extractAnnotations(url, annotations) : url;

    // 3. Sources.
    std::vector<std::shared_ptr<Source>> extraSources = sourcesFor(uri, nullptr, kelvrautil::DataSourceType::AUTHORITY);
    if (extraSources.empty() || !extraSources.front()) {
        // Nothing to fetch from: answered like an origin that cannot be
        // reached, rather than left without a response.
        LOG4CXX_WARN(logger(), "Unable to create authority URL for " << uri);
        doGeneralErrorResponse("Unable to create authority URL", 504);
        return 0;
    }
    authoritativeSource_ = extraSources.front();
    extraSources.erase(extraSources.begin());

    // 4. Metadata.
    cachedMetadata_ = getUseCaches() && metadataStore_ ? DurovoVezizUtil::getMetadata(uri, metadataStore_) : nullptr;

    // 5. Rules.
    auto rulesFactory = context_->getCacheRulesFactory();
    if (!rulesFactory) throw platform::IllegalStateException("No cache rules factory");
    auto rules = rulesFactory->createCacheRulesEvaluator(uri, requestSnapshot_, cachedMetadata_);
    rules->applyRequest(uri, requestSnapshot_);
    bool mustRevalidate = false;
    const bool isHead = request_->getRequestMethod().value_or("GET") == "HEAD";
    const util::RangeSet asked = requestedRanges_;
    FileData fileData;
    std::shared_ptr<KelvraFileEntry> liveEntry;
    std::shared_ptr<platform::InputStream> opened;
    struct Release {
        std::shared_ptr<platform::InputStream>& a;
        FileData& b;
        ~Release() {
            closeQuietly(a);
            closeQuietly(b.inputStream);
        }
    } release{opened, fileData};

    // 6. Cached metadata.
    if (cachedMetadata_) {
        rules->applyCachedMetaData(cachedMetadata_);
        const bool mayUse = rules->mayUseCachedResponse();
        mustRevalidate = rules->requiresRevalidation();
        LOG4CXX_DEBUG(logger(), "Found cached metadata: mayUseCache=" << mayUse << ", mustRevalidate=" << mustRevalidate);
        // A copy that may not be used as it stands needs the exclusive hold
        // whatever the look finds further on.
        if ((!mayUse || mustRevalidate) && needsExclusiveHold()) return 0;
        if (mayUse) {
            auto cachedHeaders = std::const_pointer_cast<net::EndToEndHeaders>(cachedMetadata_->getHeaders());
            fileSize_ = net::HttpHeadersParser(cachedHeaders).getFileSize();
            // Without a size in the stored headers the ranges wait for the
            // stored file's size: cut to nothing they would make a partial
            // file look complete.
            if (fileSize_ != -1) requestedRanges_ = DurovoVezizUtil::constrainRangesToFileSize(asked, fileSize_);
            if (isHead && !mustRevalidate) {
                LOG4CXX_DEBUG(logger(), "Using cached headers for HEAD response");
                doResponse(requestedRanges_, fileSize_, cachedHeaders, nullptr);
                return 0;
            }
            auto found = getCachedFileData(fileStore_, cachedMetadata_);
            if (!found) {
                cachedMetadata_.reset();
                fileSize_ = -1;
                requestedRanges_ = asked;
            } else {
                fileData = std::move(*found);
                if (fileSize_ == -1) {
                    fileSize_ = fileData.fileEntry->getFileSize();
                    if (fileSize_ != -1) requestedRanges_ = DurovoVezizUtil::constrainRangesToFileSize(asked, fileSize_);
                }
                // A stored file's own entry is never a live download.
                if (auto target = DurovoVezizUtil::drillToTargetFileEntry(fileData.fileEntry);
                    target && typeid(*target) != typeid(RafFileEntry))
                    liveEntry = std::dynamic_pointer_cast<KelvraFileEntry>(target);
                availableRanges_ = getAvailableBytes(fileData);
                rangesToSchedule_ = getRangesToSchedule(requestedRanges_, availableRanges_, fileSize_);
                // Joining a download that still has to fetch some of the
                // request schedules it: a write.
                if (liveEntry && !mustRevalidate && !rangesToSchedule_.isEmpty() && needsExclusiveHold()) return 0;
                if (liveEntry && !mustRevalidate) {
                    LOG4CXX_DEBUG(logger(), "Request already being handled");
                    if (!rangesToSchedule_.isEmpty()) {
                        LOG4CXX_DEBUG(logger(), "Scheduling ranges " << rangesToSchedule_.toString());
                        schedule_.add(rangesToSchedule_);
                    }
                    if (!schedule_.isEmpty()) liveEntry->schedule(schedule_);
                    GlobalStats::incLong("LiveEntries found");
                    doResponse(requestedRanges_, fileSize_, cachedHeaders, std::move(fileData.inputStream));
                    return 0;
                }
                if ((!rangesToSchedule_.isEmpty() || mustRevalidate) && needsExclusiveHold()) return 0;
                if (!rangesToSchedule_.isEmpty()) {
                    startResume(uri);
                } else {
                    GlobalStats::incLong("Cache Hits");
                    fullHit_ = true;
                    if (!mustRevalidate) {
                        LOG4CXX_DEBUG(logger(), "Using fully cached response");
                        doResponse(requestedRanges_, fileSize_, cachedHeaders, std::move(fileData.inputStream));
                        return 0;
                    }
                }
            }
        }
    }

    // Everything from here on asks the authority, downloads or stores.
    if (needsExclusiveHold()) return 0;

    // 7. HEAD to the authority.
    if (isHead) return headToAuthority(uri, *rules);

    int64_t wait = 0;
    bool measured = false;
    std::shared_ptr<kelvra::KelvraClient> client;
    try {
        // 8.
        LOG4CXX_DEBUG(logger(), "Request is a " << (partialHit_ ? "partial cache hit"
                                                            : fullHit_ ? "full cache hit" : "cache miss"));
        // 9. File data.
        if (partialHit_ || (fullHit_ && mustRevalidate)) {
            auto record = fileStore_->getEntry(fileData.urn);
            fileData.fileName = record ? record->getUniqueId() : std::string();
            availableRanges_ = getAvailableBytes(fileData);
        } else {
            GlobalStats::incLong("New Download");
            closeQuietly(fileData.inputStream);
            fileData = newFileData(uri, startMillis);
        }

        // 10. Metadata sources.
        const auto metadataSources = sourcesFor(uri, authoritativeSource_, kelvrautil::DataSourceType::METADATA);

        // 11. Revalidation.
        bool staleFullHit = false;
        if (mustRevalidate) {
            LOG4CXX_DEBUG(logger(), "Performing revalidation");
            const bool valid = revalidate(authoritativeSource_->getUrl());
            if (valid && rules->requestContainsValidators() && clientValidatorsMatch()) {
                LOG4CXX_DEBUG(logger(), "Client already has fully cached response.  Returning 304.");
                response_ = std::make_shared<net::EndToEndHeaders>(304, std::string("Not Modified"), std::nullopt);
                content_.reset();
                return 0;
            }
            if (valid && fullHit_) {
                LOG4CXX_DEBUG(logger(), "Full cache hit revalidated by server");
                doResponse(requestedRanges_, fileSize_,
                           std::const_pointer_cast<net::EndToEndHeaders>(cachedMetadata_->getHeaders()),
                           std::move(fileData.inputStream));
                return 0;
            }
            if (valid && partialHit_) {
                LOG4CXX_DEBUG(logger(), "Partial cache hit revalidated by server");
            } else if (!valid) {
                LOG4CXX_DEBUG(logger(), "Cache has stale data");
                GlobalStats::incLong("Failed Revalidation");
                if (metadataStore_) metadataStore_->remove(uri, false);
                fileStore_->remove(uri, false);
                closeQuietly(fileData.inputStream);
                fileData = newFileData(uri, startMillis);
                cachedMetadata_.reset();
                availableRanges_.clear();
                liveEntry.reset();
                partialHit_ = false;
                staleFullHit = fullHit_;
                // The stale copy's size says nothing about the new one: the
                // new response gives it.
                fileSize_ = -1;
                requestedRanges_ = asked;
            }
        }

        // 12. Entry.
        bool created = false;
        if (liveEntry) {
            entry_ = liveEntry;
        } else {
            client = createKelvraClient(uri, metadataSources);
            entry_ = createKelvraEntry(fileData, client, metadataSources, availableRanges_);
            created = true;
        }

        // 13. Ranges to schedule.
        if (partialHit_) {
            rangesToSchedule_ = getRangesToSchedule(requestedRanges_, getAvailableBytes(fileData), fileSize_);
        } else if (staleFullHit) {
            rangesToSchedule_.clear();
            rangesToSchedule_.add(util::Range(int64_t{0}, true));
        } else {
            rangesToSchedule_ = requestedRanges_;
            if (rangesToSchedule_.isEmpty()) rangesToSchedule_.add(util::Range(int64_t{0}, true));
        }
        closeQuietly(fileData.inputStream);

        // 14. Start.
        if (created) entry_->download();
        if (auto verifier = entry_->getVerifier()) {
            if (!rangesToSchedule_.isMaxPosInf() && fileSize_ > 0 && rangesToSchedule_.size() < fileSize_) {
                util::RangeSet aligned = verifier->alignRanges(rangesToSchedule_, fileSize_ - 1);
                verifier->setGoal(aligned);
                if (!(aligned == rangesToSchedule_))
                    LOG4CXX_DEBUG(logger(), "Adjusted ranges to schedule: " << aligned.toString());
                rangesToSchedule_ = aligned;
            }
        }

        // 15. Schedule and wait.
        const int64_t t0 = nowMillis();
        {
            platform::Synchronized sync(entry_->getDownloaderLock());
            if (!rangesToSchedule_.isEmpty()) entry_->schedule(rangesToSchedule_);
            opened = entry_->openStream();
        }
        auto response = entry_->waitForHeaders();
        if (fileSize_ == -1) fileSize_ = entry_->getFileSize();
        wait = nowMillis() - t0;
        measured = true;
        const int32_t code = response ? response->getResponseCode() : -1;

        // 16. Outcome.
        response_ = response;
        redirected_ = performRedirect(false);
        if (redirected_) {
            LOG4CXX_DEBUG(logger(), "Request is redirect");
            return wait;
        }
        if (code == 200 || code == 206) {
            auto served = copyOf(*response);
            served->setResponseMessage(DurovoVezizUtil::toReasonPhrase(response->getResponseMessage().value_or("")));
            served->setHeader("X-Content-URN", fileData.urn);
            if (created) {
                auto manager = context_->getSourceManager();
                std::vector<std::shared_ptr<Source>> mirrors = extraSources;
                for (const auto& kind : {kelvrautil::DataSourceType::EXTERNAL_MIRROR,
                                         kelvrautil::DataSourceType::VRELL_MIRROR}) {
                    auto more = sourcesFor(authoritativeSource_->getUri(), authoritativeSource_, kind);
                    mirrors.insert(mirrors.end(), more.begin(), more.end());
                }
                if (manager) manager->addSources(authoritativeSource_, request_, mirrors, client);
            }
            for (const auto& [name, value] : annotations) served->addHeader(name, value);
            std::shared_ptr<platform::InputStream> body = opened ? std::move(opened) : entry_->openStream();
            opened.reset();
            std::shared_ptr<net::HttpHeaders> answerHeaders = served;
            if (partialHit_ && cachedMetadata_)
                answerHeaders = std::const_pointer_cast<net::EndToEndHeaders>(cachedMetadata_->getHeaders());
            doResponse(requestedRanges_, fileSize_, answerHeaders, std::move(body));
            rules->applyResponse(served);
            if (rules->mayCacheResponse()) {
                LOG4CXX_DEBUG(logger(), "Caching response");
                storeResponse(uri, url, served);
            } else {
                LOG4CXX_DEBUG(logger(), "Not caching response");
            }
            return wait;
        }
        if (code == -1) {
            doGeneralErrorResponse("Unable to fetch remote URL " + authoritativeSource_->getUri(), 504);
        } else if (code == 404 || code == 410) {
            doGeneralErrorResponse("FileNotFoundException: " + url_.toExternalForm(), code);
        } else if (code == 403) {
            doGeneralErrorResponse("Unable to fetch " + authoritativeSource_->getUri(), 403);
        } else {
            // The origin's answer without its body: no length to wait for.
            setSafeResponse(*response, true);
        }
        content_.reset();
        closeQuietly(opened);
        closeQuietly(entry_);
        return wait;
    } catch (const platform::InterruptedIOException&) {
        throw;
    } catch (const platform::IOException& e) {
        LOG4CXX_DEBUG(logger(), "Serving failed: " << e.what());
        doGeneralErrorResponse("Unable to fetch remote URL '" + authoritativeSource_->getUri() + "': " + e.what(), 504);
        content_.reset();
        return measured ? wait : 0;
    }
}

int64_t DurovoVezizConnection::headToAuthority(const std::string& uri, CacheRulesEvaluator& rules) {
    LOG4CXX_DEBUG(logger(), "Delegating HEAD request");
    int64_t wait = 0;
    std::shared_ptr<net::HttpHeaders> response;
    try {
        delegate_ = createDelegate(authoritativeSource_->getUrl(), *request_, directTimeoutMillis());
        const int64_t t0 = nowMillis();
        delegate_->connect();
        wait = nowMillis() - t0;
        response = net::EndToEndHeaders::parseEndToEndHeaders(*delegate_);
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "HEAD delegate failed: " << e.what());
        if (delegate_) {
            try {
                delegate_->disconnect();
            } catch (...) {
            }
        }
        delegate_.reset();
        response_ = std::make_shared<net::EndToEndHeaders>(504, DurovoVezizUtil::toReasonPhrase(e.what()), std::nullopt);
        content_.reset();
        return wait;
    }
    setSafeResponse(*response, false);
    content_.reset();
    rules.applyResponse(response);
    // Only a complete answer describes the resource; a matching stored
    // record keeps its content URNs, so the HEAD does not cut the stored
    // file off its URL.
    if (response->getResponseCode() == 200 && rules.mayCacheResponse() && metadataStore_) {
        auto stored = copyOf(*response);
        if (cachedMetadata_ && cachedMetadata_->getHeaders() && sameContent(*cachedMetadata_->getHeaders(), *stored)) {
            if (auto urns = cachedMetadata_->getHeaders()->getHeaders(std::string("X-Content-URN"))) {
                for (const auto& urn : *urns) stored->addHeader("X-Content-URN", urn);
            }
        }
        metadataStore_->put(uri, stored);
    }
    return wait;
}

void DurovoVezizConnection::storeResponse(const std::string& uri, const std::string& url,
                                          const std::shared_ptr<net::EndToEndHeaders>& response) {
    if (!metadataStore_) return;
    std::shared_ptr<const net::EndToEndHeaders> value = response;
    if (auto* store = dynamic_cast<MetadataStore*>(metadataStore_.get())) {
        auto entry = store->createEntry(uri, value);
        metadataStore_->put(uri, value, entry);
    } else {
        metadataStore_->put(uri, value);
    }
    if (url != uri) {
        LOG4CXX_DEBUG(logger(), "Linking " << uri << " to " << url);
        if (!DurovoVezizUtil::link(metadataStore_, uri, url))
            LOG4CXX_WARN(logger(), "Tried to create a link for non-existant uri: " << uri);
    }
}

bool DurovoVezizConnection::clientValidatorsMatch() const {
    // The authority confirmed the cached copy, not the client's: a local 304
    // is right only when the client holds that copy.
    if (!cachedMetadata_ || !cachedMetadata_->getHeaders()) return false;
    const auto& cached = *cachedMetadata_->getHeaders();
    if (auto inm = request_->getHeader(std::string("If-None-Match"))) {
        auto etag = cached.getHeader(std::string("ETag"));
        return etag && *etag == *inm;
    }
    auto ims = request_->getHeader(std::string("If-Modified-Since"));
    auto lm = cached.getHeader(std::string("Last-Modified"));
    if (!ims || !lm) return false;
    auto imsDate = platform::URLConnection::parseHttpDate(*ims);
    auto lmDate = platform::URLConnection::parseHttpDate(*lm);
    return imsDate && lmDate && *lmDate <= *imsDate;
}

std::shared_ptr<kelvra::KelvraClient> DurovoVezizConnection::createKelvraClient(
    const std::string& uri, const std::vector<std::shared_ptr<Source>>& sources) {
    auto factory = context_->getKelvraClientFactory();
    if (!factory) throw platform::IllegalStateException("No client factory");
    auto client = factory->createKelvraClient(uri, request_, cachedMetadata_);
    if (!client) throw platform::IOException("The client factory made no client for " + uri);
    DownloadVisualizers::attachTo(client);
    const int32_t n = context_->getNumConnections();
    if (n > 4) {
        client->setProperty("kelvra.averageSlots", std::to_string(n));
        client->setProperty("kelvra.maxSlots", std::to_string(3 * n));
    }
    const platform::URL authority = authoritativeSource_->getUrl();
    client->addSource(authority);

    std::shared_ptr<kelvra::verifier::HeaderVerifier> headerVerifier;
    std::shared_ptr<kelvra::verifier::ContentVerifier> contentVerifier;
    auto verifiers = strategy_ ? strategy_->getVerifierFactory() : nullptr;
    if (verifiers) {
        headerVerifier = verifiers->createHeaderVerifier(authority, request_, cachedMetadata_);
        auto dual = std::dynamic_pointer_cast<kelvra::verifier::DualVerifier>(headerVerifier);
        auto asContent = std::dynamic_pointer_cast<kelvra::verifier::ContentVerifier>(headerVerifier);
        contentVerifier = dual && asContent ? asContent
                                            : verifiers->createContentVerifier(authority, request_, cachedMetadata_);
    }
    // The context's defaults: the authority alone, every byte accepted.
    if (!headerVerifier) headerVerifier = std::make_shared<kelvra::verifier::SingleSourceHeaderVerifier>(authority, -1);
    if (!contentVerifier) contentVerifier = std::make_shared<kelvra::verifier::NopVerifier>();
    client->setHeaderVerifier(headerVerifier);
    client->setContentVerifier(contentVerifier);
    if (auto manager = context_->getSourceManager()) manager->addSources(authoritativeSource_, request_, sources, client);
    return client;
}

std::shared_ptr<KelvraFileEntry> DurovoVezizConnection::createKelvraEntry(
    const FileData& fileData, const std::shared_ptr<kelvra::KelvraClient>& client,
    const std::vector<std::shared_ptr<Source>>& sources, const util::RangeSet& availableRanges) {
    std::vector<std::string> uris;
    for (const auto& source : sources)
        if (source) uris.push_back(source->getUri());
    auto delegate = createDownloadDelegate(client, fileSize_, authoritativeSource_->getUrl(), uris, fileData.fileName);
    auto store = kelvraFileStore();
    if (!store) throw platform::IOException("The cache has no download store");
    std::shared_ptr<KelvraFileEntry> entry;
    {
        StoreLock sync(static_cast<store::ObjectStore<store::FileEntry>*>(fileStore_.get()));
        store->put(fileData.urn, delegate, fileData.fileName);
        entry = std::dynamic_pointer_cast<KelvraFileEntry>(fileStore_->peek(fileData.urn));
    }
    if (!entry) {
        try {
            delegate->close();
        } catch (...) {
        }
        throw platform::IOException("The download of " + fileData.urn + " was not registered");
    }
    if (partialHit_ || fullHit_) {
        LOG4CXX_DEBUG(logger(), "Initializing available bytes to " << availableRanges.toString());
        entry->initializeAvailableBytes(availableRanges);
    }
    return entry;
}

void DurovoVezizConnection::startResume(const std::string& uri) {
    LOG4CXX_DEBUG(logger(), "Resuming download of " << uri << " of ranges " << rangesToSchedule_.toString());
    partialHit_ = true;
    schedule_.add(rangesToSchedule_);
    GlobalStats::incLong("Resumed Downloads");
}

bool DurovoVezizConnection::revalidate(const platform::URL& authority) {
    std::shared_ptr<platform::HttpURLConnection> connection;
    try {
        connection = std::dynamic_pointer_cast<platform::HttpURLConnection>(authority.openConnection());
        if (!connection) throw platform::IOException("Not an HTTP URL: " + authority.toExternalForm());
        connection->setConnectTimeout(directTimeoutMillis());
        connection->setReadTimeout(directTimeoutMillis());
        connection->setInstanceFollowRedirects(false);
        addRevalidationHeaders(*connection);
        connection->connect();
        const int32_t code = connection->getResponseCode();
        connection->disconnect();
        return code == 304;
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Caught exception performing revalidation: " << e.what());
        if (connection) {
            try {
                connection->disconnect();
            } catch (...) {
            }
        }
        return false;
    }
}

void DurovoVezizConnection::addRevalidationHeaders(platform::HttpURLConnection& connection) {
    if (!cachedMetadata_ || !cachedMetadata_->getHeaders()) {
        LOG4CXX_WARN(logger(), "Must revalidate, but do not have cached metadata");
        return;
    }
    LOG4CXX_DEBUG(logger(), "Adding revalidation headers");
    const auto& cached = *cachedMetadata_->getHeaders();
    if (auto etags = cached.getHeaders(std::string("ETag")); etags && !etags->empty())
        connection.setRequestProperty("If-None-Match", etags->front());
    if (auto lm = cached.getHeader(std::string("Last-Modified"))) connection.setRequestProperty("If-Modified-Since", *lm);
}

std::shared_ptr<platform::HttpURLConnection> DurovoVezizConnection::createDelegate(const platform::URL& url,
                                                                                  const net::HttpHeaders& headers,
                                                                                  int32_t timeoutMillis) {
    auto connection = std::dynamic_pointer_cast<platform::HttpURLConnection>(url.openConnection());
    if (!connection) throw platform::IOException("Not an HTTP URL: " + url.toExternalForm());
    connection->setRequestMethod(headers.getRequestMethod().value_or("GET"));
    connection->setConnectTimeout(timeoutMillis);
    connection->setReadTimeout(timeoutMillis);
    // Hop-by-hop fields (with the browser's proxy credentials) belong to the
    // browser's connection to us, and so do the names its Connection lists.
    std::set<std::string> skip;
    for (auto name : net::EndToEndHeaders::DEFAULT_HOP_BY_HOP_HEADERS) skip.insert(lower(name));
    skip.insert("proxy-connection");
    if (auto values = headers.headers("Connection")) {
        while (values->hasNext()) {
            const std::string value = values->next();
            size_t pos = 0;
            while (pos <= value.size()) {
                size_t comma = value.find(',', pos);
                if (comma == std::string::npos) comma = value.size();
                std::string token = value.substr(pos, comma - pos);
                const auto b = token.find_first_not_of(" \t");
                const auto e = token.find_last_not_of(" \t");
                if (b != std::string::npos) skip.insert(lower(token.substr(b, e - b + 1)));
                pos = comma + 1;
            }
        }
    }
    for (int32_t i = 0;; ++i) {
        auto key = headers.getHeaderKey(i);
        if (!key) break;
        if (skip.count(lower(*key))) continue;
        connection->addRequestProperty(*key, headers.getHeader(i).value_or(""));
    }
    return connection;
}

std::shared_ptr<DownloadDelegate> DurovoVezizConnection::createDownloadDelegate(
    const std::shared_ptr<kelvra::KelvraClient>& client, int64_t fileSize, const platform::URL& authority,
    const std::vector<std::string>& sourceUris, const std::string& fileName) {
    return KelvraClientDownloadDelegate::create(client, fileSize, authority, sourceUris, fileName, context_);
}

}  // namespace durovoveziz
