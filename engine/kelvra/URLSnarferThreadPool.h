#pragma once
// The process-wide pool of fetch threads: every range request of every
// download runs its connect, header check and body read on one of its
// workers.
//
// API:
//   getDefault()            the pool, made on the first call (idle time-out
//                           60000 ms, minimum size 0, no upper bound); never
//                           destroyed; it keeps a spare worker
//                           (ThreadPool::setKeepSpare), so that the threads
//                           that start requests seldom start a thread
//   run(task)               runs a URLSnarferRunnable on an idle or a new
//                           worker; never queues, never runs on the caller
//   currentUrl()            the URL of the request the calling thread runs
//                           when it is a fetch worker; none on other threads
//   URLSnarferThreadPool(minPoolSize, timeoutMillis)
//                           a private pool, for tests of the idle time-out
//
// Workers (URLSnarferThread) are daemon threads named like every pooled
// worker ("Pooled Thread #<n>", "Un-" in front when pooling is disabled) and
// remember the URL of the task they were last given, so that the writes they
// make into a data file can be put down to that URL.

#include "platform/URL.h"
#include "util/ThreadPool.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace kelvra {

class URLSnarferThreadPool : public util::ThreadPool {
public:
    class URLSnarferThread;    // kelvra/URLSnarferThread.h
    class URLSnarferRunnable;  // kelvra/URLSnarferRunnable.h

    static constexpr int64_t IDLE_TIMEOUT = 60000;

    URLSnarferThreadPool(int32_t minPoolSize, int64_t timeoutMillis);
    // Turns the spare off before the members go (see setKeepSpare).
    ~URLSnarferThreadPool() override;

    static std::shared_ptr<URLSnarferThreadPool> getDefault();

    // platform::NullPointerException for a missing task; otherwise the
    // failures of util::ThreadPool::run. Hides the base's run: every task of
    // this pool carries its request's URL.
    void run(std::shared_ptr<URLSnarferRunnable> task);

    static std::optional<platform::URL> currentUrl();

protected:
    std::shared_ptr<PooledThread> createThread() override;

private:
    // The form in which a task travels through the base pool; a worker finds
    // the task's URL by looking for it in the handed-over function.
    struct RunnableCall {
        std::shared_ptr<URLSnarferRunnable> task;
        void operator()() const;
    };
};

}  // namespace kelvra
