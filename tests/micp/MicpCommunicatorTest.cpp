/*
 * Runs communicators on real UDP sockets and checks which messages reach their listeners, which
 * are filtered out and how they start and stop. A message comes in on a unicast or multicast
 * socket, passes the filter on ids, and goes over the bus to a Recorder, which notes the callback
 * used. Sent ids are remembered, since replies are accepted by them. go must come before any send,
 * and close ends receiving and sending. Delivery happens on other threads, so the tests poll, and
 * they often send a message that passes the filter last to know that earlier ones have been dealt
 * with.
 */
#include "micp/MicpCommunicator.h"

#include "icp/ICPQuery.h"
#include "icp/ICPReply.h"
#include "micp/MicpAdapter.h"
#include "micp/MicpEvent.h"
#include "net/ModernMulticastJoiner.h"
#include "net/MulticastSocket.h"
#include "net/NetworkInterface.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/LoopbackMulticast.h"
#include "util/ReflectiveEventDispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using icp::ICPQuery;
using icp::ICPReply;
using micp::MicpCommunicator;
using net::MulticastSocket;
using testsupport::eventually;

constexpr const char* LOGGER = "com.ravazivadazizod.micp.MicpCommunicator";
const MulticastSocket::Address LOOPBACK = boost::asio::ip::make_address("127.0.0.1");

// Everything a listener was handed, in order.
class Recorder : public micp::MicpAdapter {
public:
    // Holds copies of what the tests compare, so the message need not be kept after the callback.
    struct Seen {
        std::string method;
        int32_t id;
        std::optional<std::string> url;
        int32_t replyPort;  // -1 for replies
        const void* source;
    };

    void multicastQueryReceived(const micp::MicpEvent& e) override { record("multicastQueryReceived", e); }
    void multicastReplyReceived(const micp::MicpEvent& e) override { record("multicastReplyReceived", e); }
    void unicastQueryReceived(const micp::MicpEvent& e) override { record("unicastQueryReceived", e); }
    void unicastReplyReceived(const micp::MicpEvent& e) override { record("unicastReplyReceived", e); }

    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    bool has(const std::string& method, int32_t id) const {
        std::lock_guard lock(mutex_);
        return std::any_of(seen_.begin(), seen_.end(),
                           [&](const Seen& s) { return s.method == method && s.id == id; });
    }
    // Returns the first match, so of several messages with the same method and id the later ones
    // must be looked for through seen().
    std::optional<Seen> find(const std::string& method, int32_t id) const {
        std::lock_guard lock(mutex_);
        for (const Seen& s : seen_) {
            if (s.method == method && s.id == id) return s;
        }
        return std::nullopt;
    }
    bool waitFor(const std::string& method, int32_t id) const {
        return eventually([&] { return has(method, id); });
    }

private:
    void record(const char* method, const micp::MicpEvent& e) {
        const auto& m = e.getMessage();
        // Queries and replies come through the same message pointer, and just a query has a reply
        // port; the cast tells them apart.
        const auto* query = dynamic_cast<const ICPQuery*>(m.get());
        std::lock_guard lock(mutex_);
        seen_.push_back(Seen{method, m->getIdentifier(), m->getURL(), query ? query->getReplyPort() : -1,
                             e.getSource()});
    }

    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// Ids counting up from `first`.
MicpCommunicator::RandomSource counting(int32_t first) {
    // The counter is shared, so copies of the returned function continue one sequence instead of
    // each starting anew. Being atomic, it also hands out distinct ids to different threads.
    auto next = std::make_shared<std::atomic<int32_t>>(first);
    return [next] { return next->fetch_add(1); };
}

// Joins nothing: a communicator that only speaks unicast.
class NoMulticast : public net::MulticastJoiner {
public:
    // An empty result is not a failure of go: the communicator logs a warning and carries on with
    // its unicast socket.
    Sockets join(const MulticastSocket::Address&, int32_t) override { return {}; }
};

using testsupport::loopbackOnly;
using testsupport::multicastOverLoopbackWorks;

int32_t freePort() { return testsupport::freeUdpPort(); }

// Debug lines of the communicator while it lives.
class DebugLog {
public:
    // The previous level is saved before debug is switched on, and the destructor puts it back so
    // that other tests keep their logging.
    DebugLog() : logger_(platform::Logging::getLogger(LOGGER)), level_(logger_->getLevel()), capture_(LOGGER, log4cxx::Level::DEBUG_INT) {
        logger_->setLevel(log4cxx::Level::getDebug());
    }
    ~DebugLog() { logger_->setLevel(level_); }
    std::vector<std::string> lines() const { return capture_.lines(); }
    // Counts lines equal to the whole text, while countPrefix is for lines whose tail varies, such
    // as a hex dump.
    size_t count(const std::string& line) const {
        const auto all = lines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }
    size_t countPrefix(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

private:
    log4cxx::LoggerPtr logger_;
    log4cxx::LevelPtr level_;
    testsupport::LogCapture capture_;
};

// Turns a thrown exception into its message, so that a test can compare it in one line. The text
// for the case without a throw is distinct from an empty message.
template <class F>
std::string failureOf(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

TEST(MicpCommunicatorTest, RequestIdsAreNonNegativeAndNeverTheSelfQueryId) {
    struct Case {
        std::vector<int32_t> draws;
        int32_t expected;
    };
    // A negative draw loses its sign, so -5 gives 5. A result of 31337 is thrown away and another
    // number drawn: -31337 and 31337 are both passed over before 0 is taken. INT32_MIN has no
    // positive counterpart in 32 bits and comes back unchanged.
    const Case cases[] = {
        {{7}, 7},
        {{-5}, 5},
        {{31337, 9}, 9},
        {{-31337, 31337, 0}, 0},
        {{INT32_MIN}, INT32_MIN},
        {{INT32_MAX}, INT32_MAX},
    };
    for (const Case& c : cases) {
        // The position lives on the heap so that copies of the function share it. With at(),
        // drawing more numbers than a case lists throws instead of reading past the end.
        auto i = std::make_shared<size_t>(0);
        const auto draws = c.draws;
        MicpCommunicator communicator(std::make_shared<util::ReflectiveEventDispatch>(), 0, 0,
                                      std::make_shared<NoMulticast>(), [i, draws] { return draws.at((*i)++); });
        EXPECT_EQ(communicator.getNextId(), c.expected);
    }
}

TEST(MicpCommunicatorTest, SentIdsKeepTheLatestThousand) {
    MicpCommunicator::SentIdMap ids;
    for (int32_t id = 1; id <= 1000; ++id) ids.put(id);
    ids.put(1);  // already known: keeps its place as the eldest
    EXPECT_EQ(ids.size(), 1000u);
    // The 1001st distinct id pushes out the eldest. That is 1, because putting it again did not
    // move it to the end.
    ids.put(1001);
    EXPECT_FALSE(ids.contains(1));
    EXPECT_TRUE(ids.contains(2));
    EXPECT_TRUE(ids.contains(1001));
    EXPECT_EQ(ids.size(), 1000u);
}

TEST(MicpCommunicatorTest, RefusesSendsBeforeGoAndListenersTwice) {
    auto bus = std::make_shared<util::ReflectiveEventDispatch>();
    auto communicator = std::make_shared<MicpCommunicator>(bus, 0, 0, std::make_shared<NoMulticast>(), nullptr);
    const ICPReply reply(1, std::string("u"));
    EXPECT_EQ(failureOf([&] { communicator->sendMicpMessage(reply); }), "go() hasn't been called yet");
    EXPECT_EQ(failureOf([&] { communicator->sendIcpMessage(reply, LOOPBACK, 9); }), "go() hasn't been called yet");
    auto listener = std::make_shared<Recorder>();
    communicator->addMicpListener(listener);
    EXPECT_EQ(failureOf([&] { communicator->addMicpListener(listener); }), "Listener already added");
    communicator->removeMicpListener(listener);
    // Adding the listener again after its removal must succeed; an exception here would fail the
    // test.
    communicator->addMicpListener(listener);

    // This one lives on the stack, without a shared_ptr as owner, and go refuses to start such a
    // communicator.
    MicpCommunicator unowned(bus, 0, 0, std::make_shared<NoMulticast>(), nullptr);
    EXPECT_THROW(unowned.go(), platform::IllegalStateException);
}

// Replies, the port search, bad datagrams and close, over the unicast socket
// alone (no multicast needed).
TEST(MicpCommunicatorTest, UnicastFiltersRepliesAndSurvivesBadDatagrams) {
    // Created before the communicators start, so that the debug lines of their port search are
    // captured too.
    DebugLog log;
    testsupport::LogCapture warnings(LOGGER);
    // With a bus for each communicator, closing one does not affect delivery for the other.
    auto busA = std::make_shared<util::ReflectiveEventDispatch>();
    auto busB = std::make_shared<util::ReflectiveEventDispatch>();
    // Not the default port, whose search every communicator of the machine
    // (other test programs running at the same time) starts with: one of
    // them could take the port between this one's close and the check that
    // close let it go.
    auto a = std::make_shared<MicpCommunicator>(busA, freePort(), freePort(), std::make_shared<NoMulticast>(),
                                                counting(1000));
    a->go();
    EXPECT_EQ(warnings.lines(), std::vector<std::string>{"Unable to join any multicast sockets"});
    // Asked for after go, since the search may settle on another port than the one it was given.
    const int32_t portA = a->getUnicastPort();
    // Starts its search at the port A already holds, which forces at least one step of the search.
    auto b = std::make_shared<MicpCommunicator>(busB, freePort(), portA, std::make_shared<NoMulticast>(),
                                                counting(5000));
    // The number of lines so far is the index of the first line that b->go() will write.
    const size_t before = log.lines().size();
    b->go();
    EXPECT_EQ(log.lines().at(before), "Port " + std::to_string(portA) + " is taken!");
    EXPECT_GT(b->getUnicastPort(), portA);
    EXPECT_EQ(failureOf([&] { b->go(); }), "Already running.");

    auto heardA = std::make_shared<Recorder>();
    a->addMicpListener(heardA);

    // 1001 queries: the first one's id is forgotten afterwards.
    for (int i = 0; i < 1001; ++i) a->enqueueQuery("http://host/" + std::to_string(i));
    // The ids run from 1000 to 2000 and sending happens in the background, so the test waits for
    // the last one. By then 1001 ids have gone into a memory of 1000, and the first has dropped
    // out.
    ASSERT_TRUE(eventually([&] { return a->wasSent(2000); }));
    EXPECT_FALSE(a->wasSent(1000));
    EXPECT_TRUE(a->wasSent(1001));

    // Of these four replies, 1000 has been forgotten and 4242 was not sent by A, so both are
    // discarded. 1001 is still remembered, and the self query id is let through without having
    // been sent.
    b->sendIcpMessage(ICPReply(1000, std::string("http://late/")), LOOPBACK, portA);
    b->sendIcpMessage(ICPReply(4242, std::string("http://other-engine/")), LOOPBACK, portA);
    b->sendIcpMessage(ICPReply(1001, std::string("http://peer/1")), LOOPBACK, portA);
    b->sendIcpMessage(ICPReply(MicpCommunicator::SELF_QUERY_ID, std::string("urn:belmoor:myhost=127.0.0.1")),
                      LOOPBACK, portA);
    ASSERT_TRUE(heardA->waitFor("unicastReplyReceived", MicpCommunicator::SELF_QUERY_ID));
    ASSERT_TRUE(heardA->waitFor("unicastReplyReceived", 1001));
    EXPECT_FALSE(heardA->has("unicastReplyReceived", 1000));
    EXPECT_FALSE(heardA->has("unicastReplyReceived", 4242));
    // The two unwanted replies went out first, so they have been handled once the later two are
    // heard.
    EXPECT_EQ(log.count("discarding reply that's not for us"), 2u);
    EXPECT_EQ(heardA->find("unicastReplyReceived", 1001)->url, std::optional<std::string>("http://peer/1"));
    EXPECT_EQ(heardA->find("unicastReplyReceived", 1001)->source, static_cast<const micp::MicpSource*>(a.get()));
    // A sent reply is logged as its datagram carries it: with the version
    // on the wire, not the -1 a reply built here holds.
    EXPECT_EQ(log.count("unisend (30):ICPMessage(opcode=12,version=3,id=1001,options=0,addr=null,port=-1,"
                        "url=http://peer/1)"),
              1u);

    // A unicast query from another engine is heard as such.
    b->sendIcpMessage(ICPQuery(77, std::string("http://q/"), b->getUnicastPort()), LOOPBACK, portA);
    ASSERT_TRUE(heardA->waitFor("unicastQueryReceived", 77));
    EXPECT_EQ(heardA->find("unicastQueryReceived", 77)->replyPort, b->getUnicastPort());

    // 1200 bytes whose length field says so: cut to 1000, logged with the
    // dump of the buffer, and the receiver goes on.
    std::vector<uint8_t> big(1200, 0x41);
    // Opcode 12 marks a reply and 3 is the version. The length follows with its high byte first:
    // 1200 is 4 times 256 plus 176.
    big[0] = 12;
    big[1] = 3;
    big[2] = 1200 >> 8;
    big[3] = 1200 & 0xff;
    // A plain socket sends the raw bytes, since the communicator's own send methods take a message
    // object and not a buffer.
    auto raw = MulticastSocket::open(0, false, boost::asio::ip::address_v4::any());
    raw->send(big.data(), big.size(), LOOPBACK, static_cast<uint16_t>(portA));
    b->sendIcpMessage(ICPReply(MicpCommunicator::SELF_QUERY_ID, std::string("after")), LOOPBACK, portA);
    // Looks for the URL because an earlier reply has the same id, and find would return that one.
    ASSERT_TRUE(eventually([&] {
        for (const auto& s : heardA->seen()) {
            if (s.url == std::optional<std::string>("after")) return true;
        }
        return false;
    }));
    ASSERT_EQ(log.countPrefix("Bad messge received: Didn't got full message: 1000/1200:\n"), 1u);
    for (const auto& line : log.lines()) {
        if (line.rfind("Bad messge received:", 0) == 0) {
            // At two hex digits per byte, 1000 bytes alone make 2000 characters.
            EXPECT_GT(line.size(), 2000u) << "the hex dump of 1000 bytes";
        }
    }

    // close ends the receivers and lets the port go.
    a->close();
    b->close();
    // Opening the port again would throw if a receiver still held it.
    EXPECT_NO_THROW(MulticastSocket::open(portA, false, boost::asio::ip::address_v4::any()));
    // A closed communicator refuses queries and direct sends with different messages, since the
    // first is stopped when queued and the second at the socket.
    EXPECT_EQ(failureOf([&] { a->enqueueQuery("x"); }), "Communicator is closed");
    EXPECT_EQ(failureOf([&] { a->sendIcpMessage(ICPReply(1, std::nullopt), LOOPBACK, portA); }), "Socket is closed");
}

// A listener that holds the bus thread until the test lets it go.
class BlockingRecorder : public Recorder {
public:
    // Notes the message first and blocks afterwards, so the test can see an event whose callback
    // has not returned. While it waits, the bus thread cannot deliver the next one.
    void unicastReplyReceived(const micp::MicpEvent& e) override {
        Recorder::unicastReplyReceived(e);
        std::unique_lock lock(mutex_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        // Stays true from here on, so later events pass through without stopping.
        open_ = true;
        // The callback and waitEntered share one condition variable, so all waiters are woken and
        // each checks its own condition.
        cv_.notify_all();
    }
    bool waitEntered() {
        std::unique_lock lock(mutex_);
        // The time limit turns a missing event into a failed assertion instead of a test that
        // hangs.
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ > 0; });
    }

private:
    // Separate from the mutex of the base class, which is private there and guards the list of
    // seen messages.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int entered_ = 0;
};

// The network feeds the bus: while the listeners are behind, received
// messages beyond the limit are dropped instead of queued without end.
TEST(MicpCommunicatorTest, MessagesBeyondThePendingLimitAreDroppedWhileListenersAreBehind) {
    testsupport::LogCapture warnings(LOGGER);
    auto bus = std::make_shared<util::ReflectiveEventDispatch>();
    auto a = std::make_shared<MicpCommunicator>(bus, freePort(), freePort(), std::make_shared<NoMulticast>(), nullptr);
    // Set before go, so the limit holds from the first datagram on.
    a->setMaxPendingEvents(5);
    a->go();
    auto slow = std::make_shared<BlockingRecorder>();
    a->addMicpListener(slow);
    auto sender = MulticastSocket::open(0, false, boost::asio::ip::address_v4::any());
    auto send = [&](int i) {
        // The self query id gets past the reply filter although this communicator has sent no
        // query.
        const ICPReply reply(MicpCommunicator::SELF_QUERY_ID, "http://peer/" + std::to_string(i));
        // The message writes into a buffer it does not size itself, so the length is asked for
        // first.
        std::vector<uint8_t> bytes(static_cast<size_t>(reply.getByteArrayLength()), 0);
        reply.toByteArray(bytes);
        sender->send(bytes.data(), bytes.size(), LOOPBACK, static_cast<uint16_t>(a->getUnicastPort()));
    };
    send(0);
    ASSERT_TRUE(slow->waitEntered());  // the bus thread is held by the first event
    for (int i = 1; i <= 20; ++i) send(i);
    // The first event is still held, four more wait; the other sixteen go.
    ASSERT_TRUE(eventually([&] { return a->getDroppedEventCount() == 16; }));
    // An event counts as pending until its listener returns: the one being held and four waiting
    // make five.
    EXPECT_EQ(a->getPendingEventCount(), 5);
    slow->open();
    ASSERT_TRUE(eventually([&] { return a->getPendingEventCount() == 0; }));
    EXPECT_EQ(slow->seen().size(), 5u);
    // Once the backlog is gone, messages are accepted again; the overload does not shut the
    // receiver down.
    send(99);
    ASSERT_TRUE(eventually([&] { return slow->seen().size() == 6; }));
    EXPECT_EQ(slow->seen().back().url, std::optional<std::string>("http://peer/99"));
    // Sixteen messages were dropped but one warning was written, so a flood of datagrams does not
    // flood the log.
    ASSERT_EQ(warnings.lines().size(), 2u);  // the missing multicast, then the one overload warning
    EXPECT_EQ(warnings.lines()[1].rfind("Listeners are behind by 5 messages", 0), 0u) << warnings.lines()[1];
    a->close();
    bus->close();
}

// Two engines on the loopback interface: each hears the other's queries and
// drops its own; the self query reaches everybody.
TEST(MicpCommunicatorTest, TwoCommunicatorsOnLoopbackHearEachOther) {
    if (!multicastOverLoopbackWorks()) {
        GTEST_SKIP() << "Multicast datagrams sent by the loopback interface do not come back here (is the "
                        "MULTICAST flag of lo off? scripts/test turns it on when run as root)";
    }
    DebugLog log;
    auto busA = std::make_shared<util::ReflectiveEventDispatch>();
    auto busB = std::make_shared<util::ReflectiveEventDispatch>();
    // Both communicators need the same multicast port to hear each other, while their unicast
    // ports must differ.
    const int32_t multiPort = freePort();
    auto a = std::make_shared<MicpCommunicator>(busA, multiPort, MicpCommunicator::DEFAULT_UNICAST_PORT,
                                                loopbackOnly(), counting(1000));
    a->go();
    // The id ranges start far apart, so an id in a recorder shows which of the two sent the query.
    // The port search begins at A's actual port, which makes the collision certain whatever port A
    // ended up with.
    auto b = std::make_shared<MicpCommunicator>(busB, multiPort, a->getUnicastPort(), loopbackOnly(), counting(5000));
    const size_t before = log.lines().size();
    b->go();
    ASSERT_EQ(a->getMulticastSocketCount(), 1u);
    ASSERT_EQ(b->getMulticastSocketCount(), 1u);
    EXPECT_EQ(log.lines().at(before), "Port " + std::to_string(a->getUnicastPort()) + " is taken!");

    auto heardA = std::make_shared<Recorder>();
    auto heardB = std::make_shared<Recorder>();
    a->addMicpListener(heardA);
    b->addMicpListener(heardB);

    a->enqueueQuery("http://origin/a");
    b->enqueueQuery("http://origin/b");
    // Each side must hear the other before anything is said about its own query, because silence
    // alone would also fit a network that delivers nothing.
    ASSERT_TRUE(heardB->waitFor("multicastQueryReceived", 1000));
    ASSERT_TRUE(heardA->waitFor("multicastQueryReceived", 5000));
    EXPECT_EQ(heardB->find("multicastQueryReceived", 1000)->replyPort, a->getUnicastPort());
    EXPECT_EQ(heardB->find("multicastQueryReceived", 1000)->url, std::optional<std::string>("http://origin/a"));
    EXPECT_EQ(heardA->find("multicastQueryReceived", 5000)->replyPort, b->getUnicastPort());

    // The self query passes every filter, the sender's own included. It
    // follows the two queries on each socket, so once it is heard their
    // fate is known.
    a->sendMicpMessage(ICPQuery(MicpCommunicator::SELF_QUERY_ID, std::string("urn:belmoor:myhost="),
                                a->getUnicastPort()));
    ASSERT_TRUE(heardA->waitFor("multicastQueryReceived", MicpCommunicator::SELF_QUERY_ID));
    ASSERT_TRUE(heardB->waitFor("multicastQueryReceived", MicpCommunicator::SELF_QUERY_ID));
    EXPECT_FALSE(heardA->has("multicastQueryReceived", 1000));
    EXPECT_FALSE(heardB->has("multicastQueryReceived", 5000));
    // One line from each communicator, for its own query coming back to it over multicast.
    EXPECT_EQ(log.count("discarding query that's from us."), 2u);

    // B answers A's query by unicast to the port it named.
    const auto query = heardB->find("multicastQueryReceived", 1000);
    b->sendIcpMessage(ICPReply(1000, std::string("http://127.0.0.1:8002/uri-res/I2R/http://origin/a")), LOOPBACK,
                      query->replyPort);
    ASSERT_TRUE(heardA->waitFor("unicastReplyReceived", 1000));

    a->close();
    b->close();
}

}  // namespace
