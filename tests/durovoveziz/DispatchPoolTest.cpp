/*
 * Checks that the pool hands out client and internal dispatches in two separate rotations of four,
 * and that the factory's clients and range downloaders draw from them. The rotations are reached
 * through static calls, so their position carries over from one test to the next in the same
 * process. For that reason no test assumes which dispatch comes first: each compares its own picks
 * with one another. The factory tests then follow the shared dispatches past the closing of a
 * client that used them.
 */
#include "durovoveziz/DispatchPool.h"

#include "durovoveziz/SimpleKelvraClientFactory.h"
#include "io/BlackHoleRaf.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeDownloader.h"
#include "kelvra/event/DownloadAdapter.h"
#include "util/NameableTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <vector>

namespace durovoveziz {
namespace {

using kelvra::KelvraDispatch;

// Keeps the picks in order and moves the client rotation on by n. The returned pointers keep the
// dispatches alive while tests compare addresses.
std::vector<std::shared_ptr<KelvraDispatch>> takeClient(int n) {
    std::vector<std::shared_ptr<KelvraDispatch>> out;
    for (int i = 0; i < n; ++i) out.push_back(DispatchPool::getClientDispatch());
    return out;
}

TEST(DispatchPoolTest, ClientDispatchesGoRoundFourAtPriorityFour) {
    auto d = takeClient(5);
    // Holds from any starting position: if the first pick is slot 2, the five are 2, 3, 0, 1, 2.
    EXPECT_EQ(d[4], d[0]);
    std::set<KelvraDispatch*> distinct;
    for (int i = 0; i < 4; ++i) distinct.insert(d[i].get());
    EXPECT_EQ(distinct.size(), 4u);
    for (auto& x : d) EXPECT_EQ(x->getPriority(), DispatchPool::CLIENT_PRIORITY);
}

TEST(DispatchPoolTest, InternalRotationLeavesTheClientRotationAlone) {
    auto first = DispatchPool::getClientDispatch();
    std::vector<std::shared_ptr<KelvraDispatch>> internal;
    for (int i = 0; i < 3; ++i) internal.push_back(DispatchPool::getInternalDispatch());
    // With first as pick 1, these are picks 2 to 5, so the last one closes the round. Were the
    // counter shared, the three internal picks would push them to 5 to 8, and rest[3] would not be
    // first.
    auto rest = takeClient(4);
    // Three internal picks in between: the client rotation still closes
    // after four client picks.
    EXPECT_EQ(rest[3], first);
    EXPECT_NE(rest[0], first);
    auto fourthInternal = DispatchPool::getInternalDispatch();
    EXPECT_EQ(DispatchPool::getInternalDispatch(), internal[0]);
    for (auto& i : internal) {
        EXPECT_NE(i, first);
        EXPECT_NE(i, fourthInternal);
    }
}

class CountingListener : public kelvra::event::DownloadAdapter {
public:
    void downloadCompleted(const kelvra::event::DownloadEvent&) override { ++completed; }
    // Atomic because the dispatch delivers the event while the test's own thread reads the count.
    std::atomic<int> completed{0};
};

TEST(SimpleKelvraClientFactoryTest, FirstAndFifthClientShareBothDispatchesWhichOutliveAClosedClient) {
    auto timer = std::make_shared<util::NameableTimer>("factory test timer", true);
    SimpleKelvraClientFactory factory(timer);
    std::vector<std::shared_ptr<kelvra::KelvraClient>> clients;
    // The arguments play no part: no URI, no headers, no metadata.
    for (int i = 0; i < 5; ++i) clients.push_back(factory.createKelvraClient("", nullptr, nullptr));
    for (auto& c : clients) EXPECT_EQ(c->getState(), 0);
    // Each client takes one pick from each rotation, so the fifth is back at the first one's pair.
    EXPECT_EQ(clients[4]->getClientDispatch(), clients[0]->getClientDispatch());
    EXPECT_EQ(clients[4]->getInternalDispatch(), clients[0]->getInternalDispatch());
    EXPECT_NE(clients[1]->getClientDispatch(), clients[0]->getClientDispatch());
    EXPECT_NE(clients[0]->getClientDispatch(), clients[0]->getInternalDispatch());

    clients[0]->close();
    EXPECT_EQ(clients[0]->getState(), 5);

    // The fifth client's events still arrive on the dispatch the closed
    // client shared with it.
    auto listener = std::make_shared<CountingListener>();
    clients[4]->addDownloadListener(listener);
    auto dispatch = clients[4]->getClientDispatch();
    dispatch->fireDownloadCompleted(std::make_shared<kelvra::event::DownloadEvent>(clients[4], std::nullopt, nullptr));
    // invokeAndWait returns after the events queued before it were delivered.
    dispatch->invokeAndWait([] {});
    EXPECT_EQ(listener->completed.load(), 1);
    clients[4]->removeDownloadListener(listener);

    // Starts at 1 because the first client is already closed.
    for (std::size_t i = 1; i < clients.size(); ++i) clients[i]->close();
    // The pool's dispatches survived every close, the timer too.
    dispatch->invokeAndWait([] {});
    timer->cancel();
}

TEST(SimpleKelvraClientFactoryTest, RangeDownloadersTakeOneInternalDispatchAndAContextOfTheirOwnOnTheTimer) {
    auto timer = std::make_shared<util::NameableTimer>("factory test timer", true);
    SimpleKelvraClientFactory factory(timer);
    const platform::URL url("http://127.0.0.1:1/file");
    auto raf = std::make_shared<io::BlackHoleRaf>("rw");
    auto a = factory.createRangeDownloader(url, raf, util::Range(0, 99), nullptr);
    auto b = factory.createRangeDownloader(url, raf, util::Range(100, 199), nullptr);
    // These two only use up the third and fourth internal picks.
    auto c = factory.createRangeDownloader(url, raf, std::nullopt, nullptr);
    auto d = factory.createRangeDownloader(url, raf, std::nullopt, nullptr);
    auto client = factory.createKelvraClient("", nullptr, nullptr);
    // Four internal picks, then the client's: round to the first again.
    EXPECT_EQ(client->getInternalDispatch(), a->getDispatch());
    EXPECT_NE(b->getDispatch(), a->getDispatch());
    EXPECT_NE(a->getContext(), b->getContext());
    EXPECT_EQ(a->getContext()->getTimer(), timer);
    // The cast yields the address of the EventSource base, which may differ from the downloader's
    // own address.
    EXPECT_EQ(a->getEventSource().get(), static_cast<kelvra::event::EventSource*>(a.get()));
    // Stops the test before the next line would dereference an empty optional.
    ASSERT_TRUE(b->getRange());
    EXPECT_EQ(*b->getRange(), util::Range(100, 199));
    EXPECT_EQ(a->getUrl(), url);
    client->close();
    timer->cancel();
}

}  // namespace
}  // namespace durovoveziz
