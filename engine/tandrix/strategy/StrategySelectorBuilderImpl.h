#pragma once
// Turns the strategy document into the strategy selector.
//
// The document: a root element of any name with a child DownloadStrategies
// of DownloadStrategy elements (attribute id; child elements in order: the
// source, verifier and throttle factory, named as in the factory table,
// their attributes the factory's settings) and a child
// StrategyConfigurations of StrategyConfiguration elements (attributes id
// and strategy; a RequestMatcher with one UriMatch and any number of
// HeaderMatch elements, attribute header, whose texts are regular
// expressions). Names carry no namespace; texts are taken as they stand.
//
// The document is remote, so nothing in it can take down the policy: an
// unusable element is left out with a log line naming it and the rest still
// applies.
//   a strategy that cannot be built (fewer than three factory elements, a
//   name not in the table, a factory of the wrong kind in a position): error
//   "Caught exception while generating strategy"
//   a factory attribute the factory has no setting for, or a value it
//   refuses: error "constructing factory"; the settings before it stay and
//   the factory is used
//   a configuration without RequestMatcher or UriMatch, or with a pattern
//   that does not compile: warning "Skipping strategy configuration '<id>': ..."
//   a configuration naming no built strategy: warning "Could not find named
//   strategy '<name>' for strategy configuration '<id>'"
//   no DownloadStrategies or no StrategyConfigurations: warning "The
//   strategy document has no <name>: ..."
// Configurations are tried in document order; a repeated id replaces the
// earlier configuration in its place. Factory settings come from a fixed
// table per factory kind, never from names the document chooses.
//
// getStrategySelector(): the selector of the document the loader holds, built
// once per document and reused while the loader keeps it (the factories of a
// selector, their download throttles among them, are shared by all the
// requests it serves). When fetching the document fails (error "Error
// loading configuration, resorting to defaults.") the selector with only the
// default strategy is used, and the fetch is not tried again before the
// retry delay has passed. A call made on the thread that is building (the
// document's own fetch runs through the cache connection, which asks for a
// selector) gets the default-only selector instead of entering the build
// again. A call made while another thread builds or fetches (which lasts as
// long as the network makes it) does not wait either: it gets the selector
// handed out last, the default-only one before any.

#include "durovoveziz/strategy/StrategySelectorBuilder.h"
#include "thex/XmlElement.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace durovoveziz::strategy {
class DownloadStrategy;
class StrategySelector;
}  // namespace durovoveziz::strategy

namespace tandrix::gateway {
class GatewaySourceBuilder;
}

namespace tandrix::supplemental {
class VrellMirrorBuilder;
}

namespace tandrix {
class ConfigLoader;
class TandrixContext;
}  // namespace tandrix

namespace tandrix::strategy {

class StrategyConfiguration;

class StrategySelectorBuilderImpl : public durovoveziz::strategy::StrategySelectorBuilder {
public:
    using Document = std::shared_ptr<thex::XmlElement>;
    // The current document; platform::IOException when it cannot be had.
    using DocumentSource = std::function<Document()>;
    // Milliseconds on a monotonic clock.
    using Clock = std::function<int64_t()>;

    struct Options {
        // How long the default-only selector stands in after a failed fetch.
        int64_t retryMillis = 300000;
        // Empty: the steady clock.
        Clock clock;
    };

    // Over the strategy document's loader; the retry delay is the loader's.
    StrategySelectorBuilderImpl(std::shared_ptr<ConfigLoader> configLoader,
                                std::shared_ptr<durovoveziz::strategy::DownloadStrategy> defaultStrategy,
                                std::shared_ptr<gateway::GatewaySourceBuilder> gatewaySourceBuilder,
                                std::shared_ptr<supplemental::VrellMirrorBuilder> vrellMirrorBuilder,
                                const std::shared_ptr<TandrixContext>& tandrixContext);
    StrategySelectorBuilderImpl(DocumentSource documentSource,
                                std::shared_ptr<durovoveziz::strategy::DownloadStrategy> defaultStrategy,
                                std::shared_ptr<gateway::GatewaySourceBuilder> gatewaySourceBuilder,
                                std::shared_ptr<supplemental::VrellMirrorBuilder> vrellMirrorBuilder,
                                const std::shared_ptr<TandrixContext>& tandrixContext, Options options);
    ~StrategySelectorBuilderImpl() override;

    std::shared_ptr<durovoveziz::strategy::StrategySelector> getStrategySelector() override;
    // The same, but a build or fetch another thread is at is waited for (so
    // that the document's patterns are had rather than the stand-in).
    std::shared_ptr<durovoveziz::strategy::StrategySelector> awaitStrategySelector();
    // The selector of the given document (none: the default-only one), under
    // the builder's lock; remembered as the one for that document.
    std::shared_ptr<durovoveziz::strategy::StrategySelector> buildStrategySelector(const Document& document);

    const std::shared_ptr<durovoveziz::strategy::DownloadStrategy>& getDefaultStrategy() const {
        return defaultStrategy_;
    }
    const std::shared_ptr<gateway::GatewaySourceBuilder>& getGatewaySourceBuilder() const {
        return gatewaySourceBuilder_;
    }
    // How many selectors were built from documents (tests and diagnostics).
    int64_t getBuildCount() const { return builds_.load(); }

private:
    class BuildingMark;

    std::shared_ptr<durovoveziz::strategy::StrategySelector> select(bool wait);
    // Hold lock_.
    std::shared_ptr<durovoveziz::strategy::StrategySelector> build(const Document& document);
    std::shared_ptr<durovoveziz::strategy::DownloadStrategy> constructStrategy(const thex::XmlElement& element);
    std::shared_ptr<StrategyConfiguration> constructConfiguration(const thex::XmlElement& element);
    int64_t now() const;

    DocumentSource documentSource_;
    const std::shared_ptr<durovoveziz::strategy::DownloadStrategy> defaultStrategy_;
    const std::shared_ptr<gateway::GatewaySourceBuilder> gatewaySourceBuilder_;
    const std::shared_ptr<supplemental::VrellMirrorBuilder> vrellMirrorBuilder_;
    // Weak: the context holds this builder.
    const std::weak_ptr<TandrixContext> tandrixContext_;
    const Options options_;
    const std::shared_ptr<durovoveziz::strategy::StrategySelector> defaultOnly_;

    // The builder's lock; the fields below are guarded by it.
    std::mutex lock_;
    Document lastDocument_;
    std::shared_ptr<durovoveziz::strategy::StrategySelector> lastSelector_;
    std::optional<int64_t> failedAt_;

    // The selector handed out last, for the calls that find the builder busy.
    std::shared_ptr<durovoveziz::strategy::StrategySelector> published() const;
    std::shared_ptr<durovoveziz::strategy::StrategySelector> publish(
        std::shared_ptr<durovoveziz::strategy::StrategySelector> selector);
    mutable std::mutex publishedLock_;
    std::shared_ptr<durovoveziz::strategy::StrategySelector> published_;

    // The thread inside a build, if any.
    std::atomic<std::thread::id> building_{};
    std::atomic<int64_t> builds_{0};
};

}  // namespace tandrix::strategy
