#include "tandrix/gateway/UrnAssociationConnectListener.h"

#include "durovoveziz/MetadataStore.h"
#include "kelvra/event/ConnectEvent.h"
#include "kelvra/event/ConnectSource.h"
#include "micp/MicpCommunicator.h"
#include "net/EndToEndHeaders.h"
#include "net/MulticastJoiner.h"
#include "platform/Logging.h"
#include "platform/URL.h"
#include "platform/URLStreamHandler.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/LogLevelScope.h"
#include "support/TempDir.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/TandrixLoader.h"
#include "util/NameableTimer.h"
#include "util/ReflectiveEventDispatch.h"
#include "util/TimerTask.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using tandrix::gateway::UrnAssociationConnectListener;

namespace {

const char* LOGGER = "com.ravazivadazizod.tandrix.gateway.UrnAssociationConnectListener";
const std::string AUTHORITY = "http://www.example.com/file.bin";
const std::string GATEWAY = "urn:uuid:6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
const std::string CONTENT = "urn:sha1:PLSTHIPQQ2FLKVBZYAA6V6J4MKHPFAVH";

class Client : public kelvra::event::ConnectSource {
public:
    std::string toString() const override { return "client"; }
};

class NoMulticast : public net::MulticastJoiner {
public:
    Sockets join(const net::MulticastSocket::Address&, int32_t) override { return {}; }
};

// A cache context with a metadata store in a temporary directory, and the
// listener over it with a quick retry timer of the test's own.
struct Fixture {
    testsupport::TempDir dir{"urn-association"};
    std::shared_ptr<tandrix::TandrixContext> context = std::make_shared<tandrix::TandrixContext>();
    std::shared_ptr<durovoveziz::MetadataStore> metadata =
        std::make_shared<durovoveziz::MetadataStore>(dir.path(), "metadata", 1000);
    std::shared_ptr<util::NameableTimer> timer = std::make_shared<util::NameableTimer>("Test URN retries", true);
    std::shared_ptr<UrnAssociationConnectListener> listener;
    std::shared_ptr<Client> client = std::make_shared<Client>();

    explicit Fixture(bool withStore = true, int64_t retryMillis = 1) {
        if (withStore) context->setMetadataStore(metadata);
        listener = UrnAssociationConnectListener::create(context, timer, retryMillis);
    }
    ~Fixture() {
        listener->close();
        timer->cancel();
        metadata->close();
    }

    void store(const std::string& key) {
        metadata->put(key, std::make_shared<const net::EndToEndHeaders>(200, std::string("OK"), std::string("GET")));
    }
    std::string idOf(const std::string& key) {
        auto entry = metadata->getEntry(key);
        return entry ? entry->getUniqueId() : std::string("<none>");
    }
    void connect(const platform::URL& url, const std::vector<std::string>& contentUrns) {
        auto h = std::make_shared<net::EndToEndHeaders>(200, std::string("OK"), std::string("GET"));
        for (const auto& v : contentUrns) h->addHeader("X-Content-URN", v);
        listener->connected(kelvra::event::ConnectEvent(client, url, h, int64_t{1}));
    }
};

// Keeps a timer's thread busy with a task of its own until opened (or
// destroyed), so that nothing scheduled on the timer runs before then.
class TimerGate {
public:
    explicit TimerGate(util::NameableTimer& timer) : state_(std::make_shared<State>()) {
        timer.schedule(util::TimerTask::create([state = state_] {
                           std::unique_lock<std::mutex> lock(state->mutex);
                           state->running = true;
                           state->cv.notify_all();
                           // Bounded, so that a test that fails before opening
                           // it cannot hang the timer for good.
                           state->cv.wait_for(lock, std::chrono::seconds(60), [&] { return state->open; });
                       }),
                       0);
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->running; });
    }
    ~TimerGate() { open(); }
    TimerGate(const TimerGate&) = delete;
    TimerGate& operator=(const TimerGate&) = delete;
    void open() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->open = true;
        state_->cv.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool running = false;
        bool open = false;
    };
    std::shared_ptr<State> state_;
};

platform::URL gatewayUrl(const std::string& urn) {
    // Gateway sources are URLs whose text is their URN.
    class Nothing : public platform::URLStreamHandler {
    public:
        std::shared_ptr<platform::URLConnection> openConnection(const platform::URL&) override { return nullptr; }
    };
    return platform::URL(urn, std::make_shared<Nothing>());
}

}  // namespace

TEST(UrnAssociationConnectListener, ContentUrnsOfGatewaysAndTheAuthorityAreLinkedToTheAuthorityEntry) {
    Fixture f;
    f.store(AUTHORITY);
    f.listener->associateGatewayUrns(AUTHORITY, {GATEWAY, AUTHORITY});
    EXPECT_EQ(f.listener->getAuthorityFor(GATEWAY), AUTHORITY);
    const std::string second = "urn:tree:tiger:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNO";
    const std::string fromAuthority = "urn:md5:0123456789abcdef";
    f.connect(gatewayUrl(GATEWAY), {CONTENT, second});
    f.connect(platform::URL(AUTHORITY), {fromAuthority});
    ASSERT_TRUE(testsupport::eventually([&] {
        return f.listener->isLinked(AUTHORITY, CONTENT) && f.listener->isLinked(AUTHORITY, second) &&
               f.listener->isLinked(AUTHORITY, fromAuthority);
    }));
    for (const auto& urn : {CONTENT, second, fromAuthority}) EXPECT_EQ(f.idOf(urn), f.idOf(AUTHORITY)) << urn;
    // A pair linked once is not worked on again: the store is not asked.
    f.metadata->remove(CONTENT);
    f.connect(gatewayUrl(GATEWAY), {CONTENT});
    f.connect(gatewayUrl(GATEWAY), {"urn:witness:1"});
    ASSERT_TRUE(testsupport::eventually([&] { return f.listener->isLinked(AUTHORITY, "urn:witness:1"); }));
    EXPECT_EQ(f.idOf(CONTENT), "<none>");
}

TEST(UrnAssociationConnectListener, OnlyUrnsAreLinkedAndNeverTakenFromAnotherEntry) {
    Fixture f;
    const std::string other = "http://other.example/elsewhere.bin";
    f.store(AUTHORITY);
    f.store(other);
    f.metadata->link(other, CONTENT);
    f.listener->associateGatewayUrns(AUTHORITY, {GATEWAY, AUTHORITY});
    testsupport::LogCapture warnings(LOGGER);
    f.connect(gatewayUrl(GATEWAY), {CONTENT, "http://victim.example/page.html", "not-a-urn", "URN:Sha1:WITNESS"});
    ASSERT_TRUE(testsupport::eventually([&] { return f.listener->isLinked(AUTHORITY, "URN:Sha1:WITNESS"); }));
    // The URN stays with the entry that had it; the http value and the
    // other text are no keys of the authority's entry.
    EXPECT_EQ(f.idOf(CONTENT), f.idOf(other));
    EXPECT_EQ(f.idOf("http://victim.example/page.html"), "<none>");
    EXPECT_EQ(f.idOf("not-a-urn"), "<none>");
    EXPECT_FALSE(f.listener->isLinked(AUTHORITY, CONTENT));
    ASSERT_EQ(warnings.lines().size(), 1u);
    EXPECT_EQ(warnings.lines()[0], "Not linking " + CONTENT + " to " + AUTHORITY +
                                       ": it already belongs to another cached entry");
}

TEST(UrnAssociationConnectListener, AnHttpValueIsOnlyAskedAboutOnTheLanWhenACommunicatorIsThere) {
    for (bool withCommunicator : {false, true}) {
        Fixture f;
        f.store(AUTHORITY);
        std::atomic<int> queries{0};
        std::shared_ptr<micp::MicpCommunicator> communicator;
        if (withCommunicator) {
            // Never started and without multicast sockets: a query takes an
            // id and is sent nowhere.
            communicator = std::make_shared<micp::MicpCommunicator>(
                std::make_shared<util::ReflectiveEventDispatch>(), 0, 0, std::make_shared<NoMulticast>(),
                [&queries] { return ++queries; });
            f.context->setAttribute(micp::MicpCommunicator::ATTRIBUTE_KEY, communicator);
        }
        f.listener->associateGatewayUrns(AUTHORITY, {GATEWAY, AUTHORITY});
        const std::string http = "http://www.example.com/same-content.bin";
        f.connect(gatewayUrl(GATEWAY), {http});
        f.connect(gatewayUrl(GATEWAY), {http});
        f.connect(gatewayUrl(GATEWAY), {CONTENT});
        ASSERT_TRUE(testsupport::eventually([&] { return f.listener->isLinked(AUTHORITY, CONTENT); }));
        EXPECT_EQ(f.idOf(http), "<none>");
        if (withCommunicator) {
            ASSERT_TRUE(testsupport::eventually([&] { return queries.load() == 1; }));
            communicator->close();
        }
        EXPECT_EQ(queries.load(), withCommunicator ? 1 : 0);
    }
}

// A neighbour's answer is used through the authority's stored headers, so
// the LAN is asked only once they are there; before, the name waits like a
// link (the answer to an early question would be dropped, and the name was
// never asked again).
TEST(UrnAssociationConnectListener, AnHttpValueIsAskedAboutOnceTheAuthorityHeadersAreStored) {
    Fixture f;
    TimerGate gate(*f.timer);
    std::atomic<int> queries{0};
    auto communicator = std::make_shared<micp::MicpCommunicator>(
        std::make_shared<util::ReflectiveEventDispatch>(), 0, 0, std::make_shared<NoMulticast>(),
        [&queries] { return ++queries; });
    f.context->setAttribute(micp::MicpCommunicator::ATTRIBUTE_KEY, communicator);
    const std::string other = "http://other.example/stored.bin";
    const std::string otherGateway = "urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    const std::string http = "http://www.example.com/same-content.bin";
    // The question is logged on the link queue's thread as it is asked; the
    // communicator sends it later, on a thread of its own.
    testsupport::LogLevelScope debug(LOGGER, log4cxx::Level::getDebug());
    testsupport::LogCapture asked(LOGGER, log4cxx::Level::DEBUG_INT);
    auto questions = [&] {
        const auto lines = asked.lines();
        return std::count(lines.begin(), lines.end(), "Micp query for: " + http);
    };
    f.store(other);
    f.listener->associateGatewayUrns(AUTHORITY, {GATEWAY, AUTHORITY});
    f.listener->associateGatewayUrns(other, {otherGateway});
    f.connect(gatewayUrl(GATEWAY), {http});
    // The link queue runs its attempts in order: once the witness queued
    // after it is linked, the first attempt is over.
    f.connect(gatewayUrl(otherGateway), {"urn:witness:1"});
    ASSERT_TRUE(testsupport::eventually([&] { return f.listener->isLinked(other, "urn:witness:1"); }));
    EXPECT_EQ(questions(), 0);
    f.store(AUTHORITY);
    gate.open();
    ASSERT_TRUE(testsupport::eventually([&] { return questions() == 1 && queries.load() == 1; }));
    communicator->close();
    EXPECT_EQ(queries.load(), 1);
}

TEST(UrnAssociationConnectListener, AUrlNotYetStoredIsTriedSixTimesInAll) {
    Fixture f;
    f.listener->associateGatewayUrns(AUTHORITY, {GATEWAY, AUTHORITY});
    testsupport::LogCapture warnings(LOGGER);
    f.connect(gatewayUrl(GATEWAY), {CONTENT});
    ASSERT_TRUE(testsupport::eventually([&] { return !warnings.lines().empty(); }));
    EXPECT_EQ(warnings.lines(), std::vector<std::string>{"Unable to link " + AUTHORITY + " to " + CONTENT +
                                                         " after 6 attempts. Giving up."});
    // An entry that arrives while attempts remain is linked by one of them.
    // The retry timer is held busy until the entry is stored, so the retries
    // cannot all be spent before it, however slow this thread is.
    Fixture late;
    TimerGate gate(*late.timer);
    testsupport::LogCapture lateWarnings(LOGGER);
    const std::string other = "http://other.example/stored.bin";
    const std::string otherGateway = "urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    late.store(other);
    late.listener->associateGatewayUrns(AUTHORITY, {GATEWAY});
    late.listener->associateGatewayUrns(other, {otherGateway});
    late.connect(gatewayUrl(GATEWAY), {CONTENT});
    // The link queue runs its attempts in order: once the witness queued
    // after it is linked, the first attempt has failed.
    late.connect(gatewayUrl(otherGateway), {"urn:witness:1"});
    ASSERT_TRUE(testsupport::eventually([&] { return late.listener->isLinked(other, "urn:witness:1"); }));
    EXPECT_FALSE(late.listener->isLinked(AUTHORITY, CONTENT));
    late.store(AUTHORITY);
    gate.open();
    ASSERT_TRUE(testsupport::eventually([&] { return late.listener->isLinked(AUTHORITY, CONTENT); }));
    EXPECT_EQ(late.idOf(CONTENT), late.idOf(AUTHORITY));
    EXPECT_EQ(lateWarnings.lines(), std::vector<std::string>{});
}

TEST(UrnAssociationConnectListener, UnknownSourcesAndAMissingStoreLinkNothing) {
    Fixture f(false);
    testsupport::LogCapture warnings(LOGGER);
    f.connect(gatewayUrl("urn:uuid:00000000-0000-4000-8000-000000000000"), {CONTENT});
    f.connect(platform::URL("http://mirror.example/file.bin"), {CONTENT});
    EXPECT_EQ(warnings.lines(), std::vector<std::string>{"We don't know a authority URL for the gateway URN: "
                                                         "urn:uuid:00000000-0000-4000-8000-000000000000"});
    EXPECT_FALSE(f.listener->getLinkThread());  // nothing was queued
    f.listener->associateGatewayUrns(AUTHORITY, {GATEWAY});
    f.connect(gatewayUrl(GATEWAY), {CONTENT});
    ASSERT_TRUE(testsupport::eventually([&] { return warnings.lines().size() >= 3; }));
    EXPECT_EQ(warnings.lines()[1], "creating links before DurovoVeziz initalized");
}

TEST(UrnAssociationConnectListener, MapsAreBoundedByLeastRecentUse) {
    Fixture f;
    f.listener->associateGatewayUrns(AUTHORITY, {"urn:uuid:first", "urn:uuid:second"});
    for (int i = 0; i < UrnAssociationConnectListener::MAX_ENTRIES - 2; ++i) {
        f.listener->associateGatewayUrns(AUTHORITY, {"urn:uuid:" + std::to_string(i)});
    }
    EXPECT_TRUE(f.listener->getAuthorityFor("urn:uuid:first"));  // used: now the newest
    f.listener->associateGatewayUrns(AUTHORITY, {"urn:uuid:one-more"});
    EXPECT_EQ(f.listener->getGatewayUrnCount(), static_cast<size_t>(UrnAssociationConnectListener::MAX_ENTRIES));
    EXPECT_FALSE(f.listener->getAuthorityFor("urn:uuid:second"));
    EXPECT_TRUE(f.listener->getAuthorityFor("urn:uuid:first"));
}

TEST(UrnAssociationConnectListener, RetriesUseTheLoaderTimerOrATimerOfItsOwn) {
    auto context = std::make_shared<tandrix::TandrixContext>();
    auto own = UrnAssociationConnectListener::create(context);
    ASSERT_TRUE(own->getRetryTimer());
    EXPECT_EQ(own->getRetryTimer()->getThread()->getName(), "UrnAssociationConnectListenerRetries");
    auto shared = std::make_shared<util::NameableTimer>("TandrixLoaderTimer", true);
    context->setAttribute(tandrix::TandrixLoader::TIMER_ATTRIBUTE_KEY, shared);
    auto onLoader = UrnAssociationConnectListener::create(context);
    EXPECT_EQ(onLoader->getRetryTimer(), shared);
    own->close();
    onLoader->close();
    shared->cancel();
}
