/*
 * One OneStrategy object plays selector, builder and strategy at once, so code that asks it for
 * any of these gets the same instance. From there its source factory leads to the customizer.
 * Tests fill the public fields first and read the recorded calls afterwards. Mirror sources are
 * built from plain URL texts on each request, while gateway sources are handed out as stored. A
 * OneStrategy has to come from of(), because the pointers it hands out take their ownership from
 * the weak reference set there.
 */
#pragma once
// A download strategy for source manager tests: a selector that always picks
// one strategy, whose source factory returns the lists it is given and whose
// URL customizer counts its calls and fails for chosen texts.

#include "durovoveziz/DurovoVezizUrlCustomizerImpl.h"
#include "durovoveziz/SourceFactory.h"
#include "durovoveziz/strategy/DownloadStrategy.h"
#include "durovoveziz/strategy/StrategySelector.h"
#include "durovoveziz/strategy/StrategySelectorBuilder.h"
#include "platform/Exception.h"
#include "tandrix/TandrixSourceManager.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

// Both overrides write the records under lock, so a test that reads them while calls may still be
// running takes lock too.
class CountingCustomizer : public durovoveziz::DurovoVezizUrlCustomizerImpl {
public:
    platform::URL createUrl(const std::string& text, Context* context) override {
        std::lock_guard<std::mutex> g(lock);
        // Recorded before the failure check, so a text in failCreate appears in created but adds
        // nothing to seen. The two vectors match by index only while no text is refused.
        created.push_back(text);
        if (failCreate.count(text)) throw platform::MalformedURLException("no URL: " + text);
        // The cast also yields null for a null context, so false means either no context or one of
        // another type.
        seen.push_back(dynamic_cast<durovoveziz::DurovoVezizUrlCustomizer::DurovoVezizUrlContext*>(context) != nullptr);
        // The base call runs with lock still held, and std::mutex is not recursive, so nothing
        // below may call back into this object.
        return DurovoVezizUrlCustomizerImpl::createUrl(text, context);
    }
    platform::URL customizeUrl(const platform::URL& url, Context* context) override {
        std::lock_guard<std::mutex> g(lock);
        customized.push_back(url.toExternalForm());
        // Another context type, or none, adds no kind, so customizedKinds can be shorter than
        // customized.
        if (auto* c = dynamic_cast<durovoveziz::DurovoVezizUrlCustomizer::DurovoVezizUrlContext*>(context))
            customizedKinds.push_back(c->getDataSourceType().toString());
        if (failCustomize.count(url.toExternalForm())) throw platform::IOException("cannot customize");
        return url;
    }

    std::mutex lock;
    std::set<std::string> failCreate, failCustomize;
    std::vector<std::string> created, customized, customizedKinds;
    std::vector<bool> seen;
};

class ListSourceFactory : public durovoveziz::SourceFactory {
public:
    using Kind = kelvrautil::DataSourceType;

    std::shared_ptr<durovoveziz::DurovoVezizUrlCustomizer> getUrlCustomizer() override { return customizer; }
    SourceList getSupplementalMirrorsFor(const std::string&, const durovoveziz::DurovoVezizUrlCustomizer::DurovoVezizUrlContext&) override {
        return make(vrell, Kind::VRELL_MIRROR);
    }
    int32_t getMultiplicity(const Kind& type) override {
        auto it = multiplicity.find(type.getId());
        // A test lists only the exceptions: with {5: 3} in the map, id 5 gives 3 and id 6 gives 1.
        return it == multiplicity.end() ? 1 : it->second;
    }
    SourceList getGatewaySourcesFor(const durovoveziz::DurovoVezizUrlCustomizer::DurovoVezizUrlContext&) override {
        return gateways;
    }
    SourceList getExplictMirrorsFor(const std::string&, const durovoveziz::DurovoVezizUrlCustomizer::DurovoVezizUrlContext&) override {
        return make(explicitMirrors, Kind::EXTERNAL_MIRROR);
    }

    // Builds fresh source objects on each call, so state left in one by an earlier download does
    // not carry over. The text serves both as the first argument and as the URL.
    SourceList make(const std::vector<std::string>& texts, const Kind& kind) {
        SourceList list;
        for (const auto& t : texts)
            list.push_back(std::make_shared<tandrix::TandrixSourceManager::TandrixSource>(t, platform::URL(t), kind));
        return list;
    }

    std::shared_ptr<CountingCustomizer> customizer = std::make_shared<CountingCustomizer>();
    std::map<int32_t, int32_t> multiplicity;
    std::vector<std::string> vrell, explicitMirrors;
    SourceList gateways;
};

class OneStrategy : public durovoveziz::strategy::DownloadStrategy,
                    public durovoveziz::strategy::StrategySelector,
                    public durovoveziz::strategy::StrategySelectorBuilder {
public:
    explicit OneStrategy(std::shared_ptr<durovoveziz::SourceFactory> f) : factory(std::move(f)) {}
    void setVerifierFactory(std::shared_ptr<durovoveziz::VerifierFactory>) override {}
    void setThrottleFactory(std::shared_ptr<durovoveziz::strategy::ThrottleFactory>) override {}
    // The one setter with an effect; the verifier factory, throttle factory and id passed in are
    // dropped.
    void setSourceFactory(std::shared_ptr<durovoveziz::SourceFactory> f) override { factory = std::move(f); }
    void setId(const std::string&) override {}
    std::shared_ptr<durovoveziz::VerifierFactory> getVerifierFactory() const override { return nullptr; }
    std::shared_ptr<durovoveziz::strategy::ThrottleFactory> getThrottleFactory() const override { return nullptr; }
    std::shared_ptr<durovoveziz::SourceFactory> getSourceFactory() const override { return factory; }
    std::string getId() const override { return "test"; }

    std::shared_ptr<durovoveziz::strategy::DownloadStrategy> selectDefault() override { return self(); }
    std::shared_ptr<durovoveziz::strategy::DownloadStrategy> select(const std::string& uri,
                                                                    const std::shared_ptr<net::HttpHeaders>&) override {
        std::lock_guard<std::mutex> g(lock);
        // Only select() leaves a trace here; selectDefault() returns the same strategy unrecorded.
        selected.push_back(uri);
        return self();
    }
    std::vector<std::string> getUriMatchPatterns() override { return {}; }
    std::shared_ptr<durovoveziz::strategy::StrategySelector> getStrategySelector() override {
        // The aliasing constructor shares ownership with the object behind weak but points at this
        // base. Were weak empty, the pointer would still be non-null but would keep nothing alive.
        return std::shared_ptr<durovoveziz::strategy::StrategySelector>(weak.lock(), this);
    }

    std::shared_ptr<durovoveziz::strategy::DownloadStrategy> self() {
        return std::shared_ptr<durovoveziz::strategy::DownloadStrategy>(weak.lock(), this);
    }
    static std::shared_ptr<OneStrategy> of(std::shared_ptr<durovoveziz::SourceFactory> f) {
        auto s = std::make_shared<OneStrategy>(std::move(f));
        // Set only now, as no shared owner exists during construction. A shared pointer to itself
        // would form a cycle and the object would never be freed.
        s->weak = s;
        return s;
    }

    std::shared_ptr<durovoveziz::SourceFactory> factory;
    std::weak_ptr<OneStrategy> weak;
    std::mutex lock;
    std::vector<std::string> selected;
};

}  // namespace testsupport
