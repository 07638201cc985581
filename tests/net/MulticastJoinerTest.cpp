/*
 * Joins a multicast group on real sockets through two joiners and checks the sockets returned, the
 * warnings logged and the exceptions thrown. A lambda hands the modern joiner its interface list,
 * so a test can show it a repeated, address-less, empty or unreadable list without touching the
 * machine's setup. Each log capture is created before the join whose lines it has to record.
 * Receiving blocks, so it runs on a second thread, and shutting the socket down is what ends it.
 */
#include "net/LegacyMulticastJoiner.h"
#include "net/ModernMulticastJoiner.h"
#include "net/MulticastSocket.h"
#include "net/NetworkInterface.h"

#include "platform/Exception.h"
#include "platform/Thread.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

using net::ModernMulticastJoiner;
using net::MulticastSocket;
using net::NetworkInterface;

const MulticastSocket::Address GROUP = boost::asio::ip::make_address("224.9.9.9");

NetworkInterface loopback() {
    return NetworkInterface::getByName("lo");
}

// A port no socket of this machine holds right now.
int32_t freePort() {
    // Port 0 lets the system choose. The handle is a temporary that goes away with this statement,
    // so the caller gets a number, not a reservation.
    return MulticastSocket::open(0, false, boost::asio::ip::address_v4::any())->getLocalPort();
}

// Receives one datagram on another thread, giving up when the socket is shut.
std::string receiveOne(MulticastSocket& socket) {
    uint8_t buffer[100];
    MulticastSocket::Address from;
    uint16_t port = 0;
    const int32_t n = socket.receive(buffer, sizeof buffer, from, port);
    // A negative count is turned into a marker text that the tests can compare. The length is
    // passed on because the datagram carries no terminating zero.
    return n < 0 ? std::string("<shut>") : std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
}

TEST(MulticastJoinerTest, JoinsEveryListedInterfaceOnOnePortAndSkipsOnesWithoutAddress) {
    testsupport::LogCapture warnings("com.ravazivadazizod.net.ModernMulticastJoiner");
    const int32_t port = freePort();
    NetworkInterface bare{"bare0", 99, {}};
    // Three entries, one of them without an address, must give two sockets and one warning; naming
    // the loopback twice shows that duplicates are not merged. The lambda holds bare by reference,
    // so bare has to outlive the joiner.
    ModernMulticastJoiner joiner([&] { return std::vector<NetworkInterface>{loopback(), bare, loopback()}; });
    auto sockets = joiner.join(GROUP, port);
    // Fatal on a mismatch, because the code below indexes both sockets.
    ASSERT_EQ(sockets.size(), 2u);
    for (const auto& s : sockets) EXPECT_EQ(s->getLocalPort(), port);
    ASSERT_EQ(warnings.lines().size(), 1u);
    EXPECT_EQ(warnings.lines()[0], "Multicast Join: port=" + std::to_string(port) +
                                       ", group=224.9.9.9, interface=" + bare.toString() +
                                       " failed because it is not bound to an IP address.");

    // A datagram sent to the group by the loopback interface reaches both
    // joined sockets (address reuse shares the port).
    std::string first, second;
    // Each thread writes only its own string, and the strings are read only after both joins, so
    // they need no lock.
    auto t1 = platform::Thread::create([&] { first = receiveOne(*sockets[0]); });
    auto t2 = platform::Thread::create([&] { second = receiveOne(*sockets[1]); });
    t1->start();
    t2->start();
    // The length 5 leaves out the literal's terminating zero. The threads may not be receiving
    // yet, but the sockets are already bound and joined, so the system queues the datagram for
    // them.
    sockets[0]->send(reinterpret_cast<const uint8_t*>("hello"), 5, GROUP, static_cast<uint16_t>(port));
    // On a machine whose loopback interface does not carry multicast nothing
    // arrives; the joins themselves were checked above.
    const bool arrived = t1->join(5000) && t2->join(5000);
    // Releases a thread still blocked in receive after the timed joins gave up; without it the
    // untimed joins below could wait for ever.
    for (const auto& s : sockets) s->shutdown();
    t1->join();
    t2->join();
    if (arrived) {
        EXPECT_EQ(first, "hello");
        EXPECT_EQ(second, "hello");
    }
}

TEST(MulticastJoinerTest, AGroupThatIsNotMulticastGivesUnjoinedSocketsOrNone) {
    const auto unicast = boost::asio::ip::make_address("127.0.0.1");
    const int32_t port = freePort();
    ModernMulticastJoiner modern([] { return std::vector<NetworkInterface>{loopback()}; });
    EXPECT_EQ(modern.join(unicast, port).size(), 1u);

    testsupport::LogCapture warnings("com.ravazivadazizod.net.LegacyMulticastJoiner");
    EXPECT_TRUE(net::LegacyMulticastJoiner().join(unicast, port).empty());
    ASSERT_EQ(warnings.lines().size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this compares the prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(warnings.lines()[0].rfind("Couldn't join multicast socket", 0), 0u) << warnings.lines()[0];
}

TEST(MulticastJoinerTest, AnUnreadableInterfaceListFallsBackToTheDefaultInterface) {
    testsupport::LogCapture errors("com.ravazivadazizod.net.ModernMulticastJoiner", log4cxx::Level::ERROR_INT);
    // The return type is spelled out because a body that only throws would be deduced as void.
    ModernMulticastJoiner joiner([]() -> std::vector<NetworkInterface> { throw platform::IOException("no list"); });
    // A group that is not multicast, so that the legacy joiner sends no
    // membership report out of the machine's network card: it joins nothing.
    testsupport::LogCapture legacy("com.ravazivadazizod.net.LegacyMulticastJoiner");
    EXPECT_TRUE(joiner.join(boost::asio::ip::make_address("127.0.0.1"), freePort()).empty());
    // This one line shows that the legacy joiner was really tried.
    EXPECT_EQ(legacy.lines().size(), 1u);
    ASSERT_EQ(errors.lines().size(), 1u);
    EXPECT_EQ(errors.lines()[0],
              "Unable to get Network interface list. Falling back to LegacyMulticastJoiner IOException: no list");
}

TEST(MulticastJoinerTest, AnEmptyInterfaceListIsRefused) {
    ModernMulticastJoiner joiner([] { return std::vector<NetworkInterface>{}; });
    // An empty list is not treated like an unreadable one: there is no fallback, the caller gets
    // the exception.
    EXPECT_THROW(joiner.join(GROUP, freePort()), platform::IllegalArgumentException);
}

TEST(MulticastJoinerTest, SystemInterfacesIncludeLoopbackWithItsAddress) {
    const auto all = NetworkInterface::getNetworkInterfaces();
    bool found = false;
    for (const auto& i : all) {
        if (i.name != "lo") continue;
        found = true;
        EXPECT_GT(i.index, 0u);
        EXPECT_TRUE(ModernMulticastJoiner::isBound(i));
    }
    EXPECT_TRUE(found);
    EXPECT_THROW(NetworkInterface::getByName("no-such-if0"), platform::IOException);
}

TEST(MulticastSocketTest, ATakenPortIsReportedAsSuchAndShutdownWakesAReceiver) {
    auto holder = MulticastSocket::open(0, false, boost::asio::ip::address_v4::any());
    EXPECT_THROW(MulticastSocket::open(holder->getLocalPort(), false, boost::asio::ip::address_v4::any()),
                 MulticastSocket::AddressInUse);
    // 65535 is the highest port number, so this is the first value out of range.
    EXPECT_THROW(MulticastSocket::open(65536, false, boost::asio::ip::address_v4::any()),
                 platform::IllegalArgumentException);
    std::string got;
    std::atomic<bool> started{false};
    auto t = platform::Thread::create([&] {
        started = true;
        got = receiveOne(*holder);
    });
    t->start();
    // Nothing orders this against the receive on the other thread, so the marker is expected
    // whether the shutdown comes before that call or during it.
    holder->shutdown();
    t->join();
    EXPECT_EQ(got, "<shut>");
}

}  // namespace
