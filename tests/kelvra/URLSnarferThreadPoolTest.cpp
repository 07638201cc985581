// The fetch pool: one process-wide pool, daemon workers that know the URL of
// the request they run, no queueing, idle workers leaving after the time-out,
// and the disabled form that gives every task a worker of its own.

#include "kelvra/URLSnarferThreadPool.h"

#include "kelvra/URLSnarferRunnable.h"
#include "kelvra/URLSnarferThread.h"
#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kelvra::URLSnarferThreadPool;
using namespace std::chrono_literals;

// What a task saw of the thread it ran on.
struct Seen {
    // Shared ownership keeps the thread object after the worker has ended, so a test can still ask
    // isAlive() and compare addresses.
    std::shared_ptr<platform::Thread> thread;
    std::string name;
    bool daemon = false;
    std::optional<platform::URL> url;
};

// A request that reports on the thread it ran on and hands the result to the test through a
// promise. It serves one run() and one get(): a second set_value or get_future on the same promise
// throws std::future_error.
class Probe : public URLSnarferThreadPool::URLSnarferRunnable {
public:
    Probe(const std::string& url, std::function<void()> body = {})
        : URLSnarferRunnable(platform::URL(url)), body_(std::move(body)) {}

    // The snapshot is taken before the body but published after it, so a returned get() means the
    // body has ended. It does not mean that the worker is idle yet.
    void run() override {
        Seen s;
        s.thread = platform::Thread::currentThread();
        s.name = s.thread->getName();
        s.daemon = s.thread->isDaemon();
        s.url = URLSnarferThreadPool::currentUrl();
        // Calling an empty std::function throws std::bad_function_call, and the default body is
        // empty.
        if (body_) body_();
        seen_.set_value(std::move(s));
    }

    Seen get() {
        auto f = seen_.get_future();
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        return f.get();
    }

private:
    std::function<void()> body_;
    std::promise<Seen> seen_;
};

// Polls every 2 ms for at most 10 s. The condition is tested before the first sleep, so one that
// already holds costs no delay. False means the time ran out, which callers turn into a failure
// with ASSERT_TRUE.
bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Accepts the prefix followed by one or more digits and nothing else. With "Pooled Thread #", the
// name "Pooled Thread #12" passes, while "Pooled Thread #" and "Un-Pooled Thread #1" fail, because
// rfind from position 0 matches at the start only.
bool hasWorkerName(const std::string& name, const std::string& prefix) {
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) return false;
    return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

TEST(URLSnarferThreadPoolTest, OnePoolForTheProcessEvenWhenFirstUsedTogether) {
    std::promise<void> go;
    // Each caller captures its own copy of the shared future, and the one set_value below releases
    // all four together, so that their first calls overlap.
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<std::shared_ptr<URLSnarferThreadPool>>> callers;
    for (int i = 0; i < 4; ++i) {
        callers.push_back(std::async(std::launch::async, [start] {
            start.wait();
            return URLSnarferThreadPool::getDefault();
        }));
    }
    go.set_value();
    std::set<URLSnarferThreadPool*> pools;
    for (auto& c : callers) pools.insert(c.get().get());
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(*pools.begin(), URLSnarferThreadPool::getDefault().get());
    EXPECT_EQ(URLSnarferThreadPool::getDefault()->getTimeout(), 60000);
    EXPECT_EQ(URLSnarferThreadPool::getDefault()->getMinPoolSize(), 0);
}

TEST(URLSnarferThreadPoolTest, WorkersAreDaemonsThatKnowTheirRequestsUrl) {
    // Created from a thread that is not a daemon, so the flag is the pool's doing.
    ASSERT_FALSE(platform::Thread::currentThread()->isDaemon());
    auto first = std::make_shared<Probe>("http://127.0.0.1:1/a");
    URLSnarferThreadPool::getDefault()->run(first);
    // get() can return while the worker is still finishing the first request. Reuse is therefore
    // tested only after the idle count has risen; a second request sent earlier could get a new
    // worker.
    Seen a = first->get();
    EXPECT_TRUE(a.daemon);
    EXPECT_TRUE(hasWorkerName(a.name, "Pooled Thread #")) << a.name;
    ASSERT_TRUE(a.url.has_value());
    EXPECT_EQ(a.url->toExternalForm(), "http://127.0.0.1:1/a");

    // The idle worker is reused and now names the new request's URL.
    ASSERT_TRUE(waitUntil([] { return URLSnarferThreadPool::getDefault()->getIdleCount() > 0; }));
    auto second = std::make_shared<Probe>("http://127.0.0.1:1/b");
    URLSnarferThreadPool::getDefault()->run(second);
    Seen b = second->get();
    ASSERT_TRUE(b.url.has_value());
    EXPECT_EQ(b.url->toExternalForm(), "http://127.0.0.1:1/b");

    // The test thread runs no request, so it has no URL.
    EXPECT_FALSE(URLSnarferThreadPool::currentUrl().has_value());
    EXPECT_THROW(URLSnarferThreadPool::getDefault()->run(nullptr), platform::NullPointerException);
}

TEST(URLSnarferThreadPoolTest, TwentyFiveBusyRequestsGetTwentyFiveWorkers) {
    URLSnarferThreadPool pool(0, 60000);
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    bool release = false;
    std::vector<std::shared_ptr<Probe>> probes;
    for (int i = 0; i < 25; ++i) {
        // The body uses the test's locals by reference. The get() calls further down return only
        // after each body has ended, so no worker touches the locals after they are gone.
        auto p = std::make_shared<Probe>("http://127.0.0.1:1/" + std::to_string(i), [&] {
            std::unique_lock l(m);
            ++running;
            cv.notify_all();
            // Waiting releases the mutex, which lets the other bodies in to count themselves. The
            // 10 s limit ends the body even if no release comes.
            cv.wait_for(l, 10s, [&] { return release; });
        });
        probes.push_back(p);
        pool.run(p);
    }
    {
        // Every request runs at once: none waits for another to end.
        std::unique_lock l(m);
        // A worker is held until release, so with only 24 workers the count would stop at 24 and
        // this wait would time out.
        EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return running == 25; }));
        release = true;
        cv.notify_all();
    }
    std::set<platform::Thread*> workers;
    for (auto& p : probes) workers.insert(p->get().thread.get());
    EXPECT_EQ(workers.size(), 25u);
    pool.close();
}

TEST(URLSnarferThreadPoolTest, AnIdleWorkerLeavesAfterTheTimeOut) {
    URLSnarferThreadPool pool(0, 30);
    auto p = std::make_shared<Probe>("http://127.0.0.1:1/a");
    pool.run(p);
    Seen a = p->get();
    // The thread object is still held by a, so it can be asked after the worker has left.
    ASSERT_TRUE(waitUntil([&] { return !a.thread->isAlive(); }));
    EXPECT_EQ(pool.getIdleCount(), 0);

    // The count belongs to the class and not to this pool, so the test asks for an increase and
    // not for an exact number.
    const int32_t before = URLSnarferThreadPool::getThreadsCreated();
    auto q = std::make_shared<Probe>("http://127.0.0.1:1/b");
    pool.run(q);
    Seen b = q->get();
    // As a still owns the first thread object, its address cannot be reused, and different
    // pointers prove different threads.
    EXPECT_NE(b.thread, a.thread);
    EXPECT_GT(URLSnarferThreadPool::getThreadsCreated(), before);
    EXPECT_TRUE(hasWorkerName(b.name, "Pooled Thread #")) << b.name;
    pool.close();
}

TEST(URLSnarferThreadPoolTest, ADisabledPoolGivesEveryTaskAWorkerOfItsOwn) {
    // The property is set just around the constructor. The pool stays disabled after it is
    // cleared, and pools built later are not affected.
    platform::SystemProperties::setProperty(util::ThreadPool::PROP_DISABLE, "true");
    URLSnarferThreadPool pool(0, 60000);
    platform::SystemProperties::clearProperty(util::ThreadPool::PROP_DISABLE);
    ASSERT_TRUE(pool.isDisabled());

    auto p = std::make_shared<Probe>("http://127.0.0.1:1/a");
    pool.run(p);
    Seen a = p->get();
    // The worker ends after its one task although the time-out is 60000, far beyond what this wait
    // allows.
    ASSERT_TRUE(waitUntil([&] { return !a.thread->isAlive(); }));
    auto q = std::make_shared<Probe>("http://127.0.0.1:1/b");
    pool.run(q);
    Seen b = q->get();

    EXPECT_TRUE(hasWorkerName(a.name, "Un-Pooled Thread #")) << a.name;
    EXPECT_TRUE(hasWorkerName(b.name, "Un-Pooled Thread #")) << b.name;
    EXPECT_NE(a.name, b.name);
    EXPECT_TRUE(a.daemon && b.daemon);
    ASSERT_TRUE(b.url.has_value());
    EXPECT_EQ(b.url->toExternalForm(), "http://127.0.0.1:1/b");
    pool.close();
}

}  // namespace
