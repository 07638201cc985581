/*
 * Turns the strategy document into a selector that maps requests to download strategies, and falls
 * back to a selector holding just the default strategy when the document can't be fetched. A call
 * passes through select, which fetches the document under lock_, to build, which makes the
 * strategies first, then the configurations, and then joins the two by name. publish stores the
 * result, so that callers who find a fetch going on can use the last one. A broken strategy or
 * configuration is logged and left out while the rest of the document still counts.
 */
#include "tandrix/strategy/StrategySelectorBuilderImpl.h"

#include "durovoveziz/AbstractDownloadDelegate.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "tandrix/AbstractSourceFactory.h"
#include "tandrix/ConfigLoader.h"
#include "tandrix/DefaultAcceleratorSourceFactory.h"
#include "tandrix/DefaultAcceleratorVerifierFactory.h"
#include "tandrix/DefaultThrottleFactory.h"
#include "tandrix/NopThrottleFactory.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/strategy/DownloadStrategyImpl.h"
#include "tandrix/strategy/HeaderMatch.h"
#include "tandrix/strategy/MirrorlessSourceFactory.h"
#include "tandrix/strategy/RequestMatcherImpl.h"
#include "tandrix/strategy/StrategyConfiguration.h"
#include "tandrix/strategy/StrategySelectorImpl.h"
#include "tandrix/strategy/UriMatch.h"

#include <charconv>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tandrix::strategy {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.tandrix.strategy.StrategySelectorBuilderImpl");
    return log;
}

using durovoveziz::SourceFactory;
using durovoveziz::VerifierFactory;
using durovoveziz::strategy::DownloadStrategy;
using durovoveziz::strategy::ThrottleFactory;

// One factory made from a document element; exactly one member is set.
struct Made {
    // Which pointer is set tells the kind of factory; constructStrategy relies on the other two
    // being null to notice an element in the wrong place.
    std::shared_ptr<SourceFactory> source;
    std::shared_ptr<VerifierFactory> verifier;
    std::shared_ptr<ThrottleFactory> throttle;
};

using Setting = void (*)(const Made&, const std::string&);

// A row of the factory table: the element name, the function that makes the factory with its
// defaults, and the attributes it accepts, each with the function that applies it.
struct FactoryKind {
    const char* name;
    Made (*make)(const std::shared_ptr<TandrixContext>& context);
    std::vector<std::pair<const char*, Setting>> settings;
};

// The cast is unchecked, so this setting may be listed just for kinds whose source derives from
// AbstractSourceFactory.
void setAuthorities(const Made& made, const std::string& value) {
    std::static_pointer_cast<AbstractSourceFactory>(made.source)->setAuthorities(value);
}

void setVrellMirrors(const Made& made, const std::string& value) {
    std::static_pointer_cast<AbstractSourceFactory>(made.source)->setVrellMirrors(value);
}

// Fits the MirrorlessSourceFactory row alone, again because of the unchecked cast. A number the
// factory refuses throws, and constructFactory logs it.
void setMirrorlessMultiplicity(const Made& made, const std::string& value) {
    std::static_pointer_cast<MirrorlessSourceFactory>(made.source)->setMultiplicity(value);
}

// A source waits for the authority's first answer no longer than a download
// waits for its headers (0: the verifier's default).
int64_t headerTimeoutOf(const std::shared_ptr<TandrixContext>& context) {
    if (!context) return 0;
    const auto text = context->getProperty(durovoveziz::AbstractDownloadDelegate::HEADER_TIMEOUT_PROPERTY);
    if (!text) return 0;
    int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [at, ec] = std::from_chars(text->data(), end, value);
    // The whole text must be a number: "30000" gives 30000, while "30s" stops at the "s" and gives
    // 0, as do an empty text and a number too large for 64 bits.
    return ec == std::errc() && at == end ? value : 0;
}

// The factories a document may name, with the settings each one offers.
const std::vector<FactoryKind>& knownFactoryTypes() {
    // Built once on first use and kept for the life of the program, so the pointers that findKind
    // gives out stay valid.
    static const std::vector<FactoryKind> kinds = {
        {"DefaultAcceleratorSourceFactory",
         [](const std::shared_ptr<TandrixContext>&) {
             return Made{std::make_shared<DefaultAcceleratorSourceFactory>(), nullptr, nullptr};
         },
         {{"authorities", &setAuthorities}, {"vrellMirrors", &setVrellMirrors}}},
        {"MirrorlessSourceFactory",
         [](const std::shared_ptr<TandrixContext>&) {
             return Made{std::make_shared<MirrorlessSourceFactory>(), nullptr, nullptr};
         },
         {{"authorities", &setAuthorities},
          {"vrellMirrors", &setVrellMirrors},
          {"multiplicity", &setMirrorlessMultiplicity}}},
        {"DefaultAcceleratorVerifierFactory",
         [](const std::shared_ptr<TandrixContext>& context) {
             auto factory = std::make_shared<DefaultAcceleratorVerifierFactory>();
             factory->setHeaderTimeoutMillis(headerTimeoutOf(context));
             return Made{nullptr, factory, nullptr};
         },
         {}},
        {"DefaultThrottleFactory",
         [](const std::shared_ptr<TandrixContext>& context) {
             // The throttle cache ages its entries on the cache's timer
             // rather than on a thread of its own.
             std::shared_ptr<::util::NameableTimer> timer;
             if (context) timer = context->getTimer();
             return Made{nullptr, nullptr, std::make_shared<DefaultThrottleFactory>(nullptr, timer)};
         },
         {}},
        {"NopThrottleFactory",
         [](const std::shared_ptr<TandrixContext>&) {
             return Made{nullptr, nullptr, std::make_shared<NopThrottleFactory>()};
         },
         {}},
    };
    return kinds;
}

const FactoryKind* findKind(const std::string& name) {
    for (const auto& kind : knownFactoryTypes())
        if (name == kind.name) return &kind;
    return nullptr;
}

// The factory of an element, or none (logged).
std::optional<Made> constructFactory(const thex::XmlElement& element, const std::shared_ptr<TandrixContext>& context) {
    const std::string& name = element.getName();
    // An element in an XML namespace counts as unknown even when its local name is in the table.
    const FactoryKind* kind = element.getNamespaceUri().empty() ? findKind(name) : nullptr;
    if (!kind) {
        LOG4CXX_ERROR(logger(), "Can not determine type for factory Element '" << name << "'");
        return std::nullopt;
    }
    Made made;
    try {
        made = kind->make(context);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger(), "constructing factory: " << platform::describe(e));
        return std::nullopt;
    }
    // Attributes are applied in turn until one fails. The factory is still returned then, with the
    // settings made so far and its defaults for the rest: a MirrorlessSourceFactory with
    // multiplicity="x" is logged and keeps 8.
    for (const auto& attribute : element.getAttributes()) {
        Setting setting = nullptr;
        if (attribute.namespaceUri.empty()) {
            for (const auto& [settingName, function] : kind->settings)
                if (attribute.name == settingName) setting = function;
        }
        try {
            // Thrown inside the try on purpose of sharing its handler: an unknown attribute is
            // logged and ends the loop just as a refused value does.
            if (!setting)
                throw platform::NoSuchMethodException("No setting '" + attribute.name + "' for " + name);
            setting(made, attribute.value);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger(), "constructing factory: " << platform::describe(e));
            break;
        }
    }
    return made;
}

std::string describeId(const std::optional<std::string>& id) { return id ? *id : std::string("null"); }

}  // namespace

// Marks the calling thread as the one inside a build for as long as it lives.
class StrategySelectorBuilderImpl::BuildingMark {
public:
    explicit BuildingMark(std::atomic<std::thread::id>& building) : building_(building) {
        building_.store(std::this_thread::get_id());
    }
    // A default thread id equals that of no running thread, so from here on the check at the top
    // of select is false for everyone.
    ~BuildingMark() { building_.store(std::thread::id()); }
    BuildingMark(const BuildingMark&) = delete;
    BuildingMark& operator=(const BuildingMark&) = delete;

private:
    std::atomic<std::thread::id>& building_;
};

// Takes the retry wait from the loader's options, as retryDelay times secondMillis; for example,
// 30 and 1000 give 30000 ms. A null loader is accepted: the document source then throws an
// IOException at each call, which select treats like a failed fetch.
StrategySelectorBuilderImpl::StrategySelectorBuilderImpl(
    std::shared_ptr<ConfigLoader> configLoader, std::shared_ptr<DownloadStrategy> defaultStrategy,
    std::shared_ptr<gateway::GatewaySourceBuilder> gatewaySourceBuilder,
    std::shared_ptr<supplemental::VrellMirrorBuilder> vrellMirrorBuilder,
    const std::shared_ptr<TandrixContext>& tandrixContext)
    : StrategySelectorBuilderImpl(
          [loader = configLoader]() -> Document {
              if (!loader) throw platform::IOException("No strategy document loader");
              return loader->getConfig();
          },
          std::move(defaultStrategy), std::move(gatewaySourceBuilder), std::move(vrellMirrorBuilder), tandrixContext,
          Options{configLoader ? configLoader->getOptions().retryDelay * configLoader->getOptions().secondMillis
                               : Options().retryMillis,
                  {}}) {}

StrategySelectorBuilderImpl::StrategySelectorBuilderImpl(
    DocumentSource documentSource, std::shared_ptr<DownloadStrategy> defaultStrategy,
    std::shared_ptr<gateway::GatewaySourceBuilder> gatewaySourceBuilder,
    std::shared_ptr<supplemental::VrellMirrorBuilder> vrellMirrorBuilder,
    const std::shared_ptr<TandrixContext>& tandrixContext, Options options)
    : documentSource_(std::move(documentSource)),
      defaultStrategy_(std::move(defaultStrategy)),
      gatewaySourceBuilder_(std::move(gatewaySourceBuilder)),
      vrellMirrorBuilder_(std::move(vrellMirrorBuilder)),
      tandrixContext_(tandrixContext),
      options_(std::move(options)),
      defaultOnly_(std::make_shared<StrategySelectorImpl>(StrategySelectorImpl::Configurations{}, defaultStrategy_)) {
}

StrategySelectorBuilderImpl::~StrategySelectorBuilderImpl() = default;

// Used for time differences alone. The steady clock doesn't jump when the system time is set;
// options_.clock takes its place when given.
int64_t StrategySelectorBuilderImpl::now() const {
    if (options_.clock) return options_.clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Doesn't wait for another thread's build, so it may return an older selector, or the default one
// when none has been published yet.
std::shared_ptr<durovoveziz::strategy::StrategySelector> StrategySelectorBuilderImpl::getStrategySelector() {
    return select(false);
}

// Waits for a running build to end and then goes through select itself, so the document source is
// normally asked again rather than the other thread's result being taken over.
std::shared_ptr<durovoveziz::strategy::StrategySelector> StrategySelectorBuilderImpl::awaitStrategySelector() {
    return select(true);
}

std::shared_ptr<durovoveziz::strategy::StrategySelector> StrategySelectorBuilderImpl::select(bool wait) {
    // The document's own fetch asks again on this thread: it is served by the
    // default strategy rather than waiting for the build it is part of.
    if (building_.load() == std::this_thread::get_id()) return defaultOnly_;
    // A fetch of the document can take as long as its time-outs: whoever
    // finds another thread at it (a request, the auto-configuration script)
    // goes on with what there is, unless told to wait.
    std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
    // The check for the building thread has to come before this: lock_ is a plain mutex, and its
    // owner may not lock it a second time.
    if (wait) {
        guard.lock();
    } else if (!guard.try_lock()) {
        return published();
    }
    // Declared after guard so that it is destroyed first. If lock_ were released before the mark
    // was cleared, the next thread could set its own mark and have it wiped, and its nested call
    // would no longer be recognised.
    BuildingMark mark(building_);
    // After a failed fetch the source is left alone for retryMillis. With 60000 and a failure at
    // 1000, a call at 31000 gets the default selector, and one at 61000 fetches again. A negative
    // difference, from a clock that went back, also leads to a new fetch.
    if (failedAt_) {
        const int64_t since = now() - *failedAt_;
        if (since >= 0 && since < options_.retryMillis) return publish(defaultOnly_);
    }
    Document document;
    try {
        // Runs with lock_ held, which is why other callers use try_lock. An exception other than
        // IOException passes on to the caller; the mark and the lock are then released by their
        // destructors, and the published selector stays as it was.
        document = documentSource_();
    } catch (const platform::IOException& e) {
        LOG4CXX_ERROR(logger(), "Error loading configuration, resorting to defaults. " << platform::describe(e));
        failedAt_ = now();
        // The default replaces a selector published earlier, so callers that don't wait see the
        // same fallback as this one.
        return publish(defaultOnly_);
    }
    failedAt_.reset();
    return publish(build(document));
}

// Guarded by publishedLock_ rather than lock_, so it can answer while another thread holds lock_
// for a slow fetch.
std::shared_ptr<durovoveziz::strategy::StrategySelector> StrategySelectorBuilderImpl::published() const {
    std::lock_guard<std::mutex> guard(publishedLock_);
    return published_ ? published_ : defaultOnly_;
}

// Called with lock_ held, and takes publishedLock_ inside it. Keep that order: taking the two the
// other way round elsewhere could deadlock.
std::shared_ptr<durovoveziz::strategy::StrategySelector> StrategySelectorBuilderImpl::publish(
    std::shared_ptr<durovoveziz::strategy::StrategySelector> selector) {
    std::lock_guard<std::mutex> guard(publishedLock_);
    published_ = selector;
    return selector;
}

// Builds from a document the caller already has, without asking the source or looking at the retry
// wait. It leaves failedAt_ alone, so an earlier failure still holds back the fetch of a later
// select.
std::shared_ptr<durovoveziz::strategy::StrategySelector> StrategySelectorBuilderImpl::buildStrategySelector(
    const Document& document) {
    // Without this, a call from within a build would block on the lock_ its own thread holds.
    if (building_.load() == std::this_thread::get_id()) return defaultOnly_;
    std::lock_guard<std::mutex> guard(lock_);
    BuildingMark mark(building_);
    return publish(build(document));
}

// Callers must hold lock_, which guards lastDocument_ and lastSelector_.
std::shared_ptr<durovoveziz::strategy::StrategySelector> StrategySelectorBuilderImpl::build(
    const Document& document) {
    if (!document) return defaultOnly_;
    // A document equal to the last one built gives the same selector again, so the factories and
    // whatever state they hold live on between calls.
    if (lastSelector_ && lastDocument_ == document) return lastSelector_;
    const thex::XmlElement& root = *document;

    // The key is optional: a strategy without an id is stored under the empty optional.
    std::map<std::optional<std::string>, std::shared_ptr<DownloadStrategy>> strategies;
    if (auto strategiesElement = root.getChild("DownloadStrategies")) {
        for (const auto& element : strategiesElement->getChildren("DownloadStrategy")) {
            try {
                auto strategy = constructStrategy(*element);
                // Reached after constructStrategy has succeeded, so with a repeated id the later
                // strategy wins, but a later one that fails leaves the earlier in place.
                strategies[element->getAttribute("id")] = std::move(strategy);
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(logger(), "Caught exception while generating strategy '"
                                            << describeId(element->getAttribute("id"))
                                            << "': " << platform::describe(e));
            }
        }
    } else {
        LOG4CXX_WARN(logger(), "The strategy document has no DownloadStrategies: it defines no strategy");
    }

    // Document order; a repeated id takes the earlier one's place.
    std::vector<std::pair<std::optional<std::string>, std::shared_ptr<StrategyConfiguration>>> configs;
    if (auto configsElement = root.getChild("StrategyConfigurations")) {
        for (const auto& element : configsElement->getChildren("StrategyConfiguration")) {
            const auto id = element->getAttribute("id");
            std::shared_ptr<StrategyConfiguration> configuration;
            try {
                configuration = constructConfiguration(*element);
            } catch (const std::exception& e) {
                LOG4CXX_WARN(logger(), "Skipping strategy configuration '" << describeId(id)
                                                                           << "': " << platform::describe(e));
                // Skipped before the search for a repeated id, so a broken repetition doesn't
                // remove the earlier configuration.
                continue;
            }
            bool replaced = false;
            // Ids a, b, a give two entries: the second a, then b. Configurations without an id
            // compare equal to one another, so the last of them remains.
            for (auto& [knownId, known] : configs) {
                if (knownId == id) {
                    known = configuration;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) configs.emplace_back(id, std::move(configuration));
        }
    } else {
        LOG4CXX_WARN(logger(), "The strategy document has no StrategyConfigurations: no request uses its strategies");
    }

    StrategySelectorImpl::Configurations resolved;
    for (auto& [id, configuration] : configs) {
        // Strategies are looked up after both sections are read, so their order in the document
        // doesn't matter. A configuration without a strategy attribute finds the strategy without
        // an id, if there is one.
        auto found = strategies.find(configuration->getStrategyName());
        if (found == strategies.end()) {
            LOG4CXX_WARN(logger(), "Could not find named strategy '" << describeId(configuration->getStrategyName())
                                                                     << "' for strategy configuration '"
                                                                     << describeId(id) << "'");
            continue;
        }
        configuration->setStrategy(found->second);
        resolved.push_back(configuration);
    }
    auto selector = std::make_shared<StrategySelectorImpl>(std::move(resolved), defaultStrategy_);
    // Remembered once the selector is complete, so a build that ends in an exception isn't taken
    // for a finished one next time.
    lastDocument_ = document;
    lastSelector_ = selector;
    builds_.fetch_add(1);
    return selector;
}

// The first three child elements count by position: source, verifier, throttle. Further children
// are ignored. A problem with one of them throws, and build then drops the whole strategy, so a
// half-filled one doesn't get into the map.
std::shared_ptr<DownloadStrategy> StrategySelectorBuilderImpl::constructStrategy(const thex::XmlElement& element) {
    auto strategy = std::make_shared<DownloadStrategyImpl>();
    if (auto id = element.getAttribute("id")) strategy->setId(*id);
    const auto& children = element.getChildren();
    if (children.size() < 3)
        throw platform::IllegalArgumentException(
            "A DownloadStrategy needs a source, a verifier and a throttle factory element; it has " +
            std::to_string(children.size()));
    // The context is held weakly and may be gone. The factories are made all the same, then with a
    // header timeout of 0 and no timer for the throttle.
    const auto context = tandrixContext_.lock();
    // All three are made before the first is checked, so that the log names each bad element and
    // not just the first.
    auto source = constructFactory(*children[0], context);
    auto verifier = constructFactory(*children[1], context);
    auto throttle = constructFactory(*children[2], context);
    // Two cases end here: the element gave no factory, or it gave one of another kind, such as a
    // NopThrottleFactory in the first place.
    if (!source || !source->source)
        throw platform::IllegalArgumentException("'" + children[0]->getName() + "' is not a source factory");
    if (!verifier || !verifier->verifier)
        throw platform::IllegalArgumentException("'" + children[1]->getName() + "' is not a verifier factory");
    if (!throttle || !throttle->throttle)
        throw platform::IllegalArgumentException("'" + children[2]->getName() + "' is not a throttle factory");
    strategy->setSourceFactory(source->source);
    strategy->setVerifierFactory(verifier->verifier);
    strategy->setThrottleFactory(throttle->throttle);

    auto abstractSource = std::dynamic_pointer_cast<AbstractSourceFactory>(source->source);
    if (!abstractSource)
        throw platform::IllegalArgumentException("'" + children[0]->getName() +
                                                 "' is not an AbstractSourceFactory");
    // The links between factories are set here, once all three are known to be usable, because the
    // table's make functions see the context alone.
    abstractSource->setVrellMirrorBuilder(vrellMirrorBuilder_);
    if (auto defaultThrottle = std::dynamic_pointer_cast<DefaultThrottleFactory>(throttle->throttle))
        defaultThrottle->setParameterContext(context ? context->getParameterContext() : nullptr);
    // Its sources read through the strategy's download throttle.
    if (auto accelerator = std::dynamic_pointer_cast<DefaultAcceleratorSourceFactory>(source->source))
        accelerator->setThrottleFactory(throttle->throttle);
    return strategy;
}

// Throws when a needed element or attribute is missing or a pattern doesn't compile; build catches
// this and skips the configuration. The strategy is kept as a name here and resolved later.
std::shared_ptr<StrategyConfiguration> StrategySelectorBuilderImpl::constructConfiguration(
    const thex::XmlElement& element) {
    auto configuration = std::make_shared<StrategyConfiguration>();
    configuration->setId(element.getAttribute("id"));
    configuration->setStrategyName(element.getAttribute("strategy"));
    auto matcherElement = element.getChild("RequestMatcher");
    if (!matcherElement) throw platform::IllegalArgumentException("it has no RequestMatcher");
    auto uriElement = matcherElement->getChild("UriMatch");
    if (!uriElement) throw platform::IllegalArgumentException("its RequestMatcher has no UriMatch");
    auto matcher = std::make_shared<RequestMatcherImpl>();
    // A UriMatch is required because RequestMatcherImpl::matches throws without one; header
    // conditions are optional and are tested in document order.
    matcher->setUriMatch(std::make_shared<UriMatch>(uriElement->getText()));
    for (const auto& headerElement : matcherElement->getChildren("HeaderMatch")) {
        auto header = headerElement->getAttribute("header");
        if (!header) throw platform::IllegalArgumentException("a HeaderMatch has no header attribute");
        matcher->addHeaderMatch(std::make_shared<HeaderMatch>(*header, headerElement->getText()));
    }
    configuration->setMatcher(std::move(matcher));
    return configuration;
}

}  // namespace tandrix::strategy
