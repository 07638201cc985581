/*
 * Supplies the cache context with a source manager and a strategy selector whose answers are fixed
 * and whose calls are counted. A test makes a TestCachePolicy, calls installOn() on its context,
 * and keeps the policy to read the counters or change the answers later. The selector acts as its
 * own builder and returns the same strategy object for each selection, so a factory set on that
 * strategy applies to all requests of the context. Counters and the switch are atomic, so a test
 * can use them while other threads make requests.
 */
#pragma once
// A small request policy for the cache connection's tests: every request
// gets one strategy without factories of its own (so the context's URL
// customizer and the default verifiers apply), and one authority, the
// request URI itself. The source manager records what it is asked and hands
// further sources to a client as plain sources.

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/Source.h"
#include "durovoveziz/SourceManager.h"
#include "durovoveziz/strategy/DownloadStrategy.h"
#include "durovoveziz/strategy/StrategySelector.h"
#include "durovoveziz/strategy/StrategySelectorBuilder.h"
#include "durovoveziz/strategy/ThrottleFactory.h"
#include "kelvra/KelvraClient.h"
#include "platform/Monitor.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Keeps the URI as given and parses it into a URL again on each getUrl() call, so a malformed URI
// shows up there and not at construction.
class TestSource : public durovoveziz::Source {
public:
    TestSource(std::string uri, kelvrautil::DataSourceType type) : uri_(std::move(uri)), type_(type) {}
    platform::URL getUrl() const override { return platform::URL(uri_); }
    std::string getUri() const override { return uri_; }
    kelvrautil::DataSourceType getDataSourceType() const override { return type_; }

private:
    std::string uri_;
    kelvrautil::DataSourceType type_;
};

// Answers from the request alone and keeps no list of sources: what addSources() receives goes
// straight to the client and never appears in a later sourcesFor() result.
class TestSourceManager : public durovoveziz::SourceManager {
public:
    std::vector<std::shared_ptr<durovoveziz::Source>> sourcesFor(
        const std::string& uri, const durovoveziz::DurovoVezizUrlCustomizer::DurovoVezizUrlContext& context) override {
        // Queries for other source types get an empty list and are left out of the count, so
        // authorityQueries reflects authority lookups alone.
        if (context.getDataSourceType() != kelvrautil::DataSourceType::AUTHORITY) return {};
        ++authorityQueries;
        // Checked after counting, so a test that turns the authority off can still see that it was
        // asked for.
        if (noAuthority) return {};
        return {std::make_shared<TestSource>(uri, kelvrautil::DataSourceType::AUTHORITY)};
    }
    void addSources(const std::shared_ptr<durovoveziz::Source>&, const std::shared_ptr<net::HttpHeaders>&,
                    const std::vector<std::shared_ptr<durovoveziz::Source>>& sources,
                    const std::shared_ptr<kelvra::KelvraClient>& client) override {
        ++addSourcesCalls;
        // Only the URL is passed on; the source's type, the originating source and the headers
        // play no part.
        for (const auto& s : sources) client->addSource(s->getUrl());
    }

    std::atomic<int> authorityQueries{0};
    std::atomic<int> addSourcesCalls{0};
    // May be switched during a test; it takes effect from the next authority query.
    std::atomic<bool> noAuthority{false};
};

// A plain holder: each getter returns what was last set, and the three factories are null until a
// test sets them.
class TestStrategy : public durovoveziz::strategy::DownloadStrategy {
public:
    void setVerifierFactory(std::shared_ptr<durovoveziz::VerifierFactory> f) override { verifiers_ = std::move(f); }
    void setThrottleFactory(std::shared_ptr<durovoveziz::strategy::ThrottleFactory> f) override {
        throttles_ = std::move(f);
    }
    void setSourceFactory(std::shared_ptr<durovoveziz::SourceFactory> f) override { sources_ = std::move(f); }
    void setId(const std::string& id) override { id_ = id; }
    std::shared_ptr<durovoveziz::VerifierFactory> getVerifierFactory() const override { return verifiers_; }
    std::shared_ptr<durovoveziz::strategy::ThrottleFactory> getThrottleFactory() const override { return throttles_; }
    std::shared_ptr<durovoveziz::SourceFactory> getSourceFactory() const override { return sources_; }
    std::string getId() const override { return id_; }

private:
    std::shared_ptr<durovoveziz::VerifierFactory> verifiers_;
    std::shared_ptr<durovoveziz::strategy::ThrottleFactory> throttles_;
    std::shared_ptr<durovoveziz::SourceFactory> sources_;
    // Gives the strategy a non-empty id even when setId() is never called.
    std::string id_ = "test";
};

// Both roles sit in one object, so the selector a context obtains through the builder is the one
// whose counter and strategy the test holds.
class TestStrategySelector : public durovoveziz::strategy::StrategySelector,
                             public durovoveziz::strategy::StrategySelectorBuilder {
public:
    // Doesn't raise selections, which counts calls of select() alone.
    std::shared_ptr<durovoveziz::strategy::DownloadStrategy> selectDefault() override { return strategy; }
    std::shared_ptr<durovoveziz::strategy::DownloadStrategy> select(const std::string&,
                                                                    const std::shared_ptr<net::HttpHeaders>&) override {
        ++selections;
        return strategy;
    }
    // With no patterns listed, the selector names no URIs of its own; select() ignores its
    // arguments and gives the same answer for any URI.
    std::vector<std::string> getUriMatchPatterns() override { return {}; }
    std::shared_ptr<durovoveziz::strategy::StrategySelector> getStrategySelector() override {
        // Shares ownership with the object's existing shared_ptr while pointing at its
        // StrategySelector base. A fresh shared_ptr made from this would start a second count and
        // delete the object twice. self must be set beforehand, or the result owns nothing.
        return std::shared_ptr<durovoveziz::strategy::StrategySelector>(self.lock(), this);
    }

    // Weak, because a shared_ptr to itself would keep the object alive forever.
    std::weak_ptr<TestStrategySelector> self;
    std::shared_ptr<TestStrategy> strategy = std::make_shared<TestStrategy>();
    std::atomic<int> selections{0};
};

// The policy installed on a context (before init).
struct TestCachePolicy {
    std::shared_ptr<TestSourceManager> sources = std::make_shared<TestSourceManager>();
    // self can only be filled in once a shared_ptr exists, so the selector is built in this lambda
    // and not by a bare make_shared.
    std::shared_ptr<TestStrategySelector> selector = [] {
        auto s = std::make_shared<TestStrategySelector>();
        s->self = s;
        return s;
    }();

    // Copying a policy copies the pointers, so contexts set up from the copies share the same
    // counters and strategy; use a new policy for independent counts.
    void installOn(durovoveziz::DurovoVezizContext& context) const {
        context.setSourceManager(sources);
        context.setStrategySelectorBuilder(selector);
    }
};

}  // namespace testsupport
