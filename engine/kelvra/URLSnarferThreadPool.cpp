#include "kelvra/URLSnarferThreadPool.h"

#include "kelvra/URLSnarferRunnable.h"
#include "kelvra/URLSnarferThread.h"
#include "platform/Exception.h"
#include "platform/Thread.h"

#include <mutex>
#include <utility>

namespace kelvra {

URLSnarferThreadPool::URLSnarferThreadPool(int32_t minPoolSize, int64_t timeoutMillis)
    : util::ThreadPool(minPoolSize, timeoutMillis) {}

std::shared_ptr<URLSnarferThreadPool> URLSnarferThreadPool::getDefault() {
    // Made under one lock so that two downloads starting together share one
    // pool; never destroyed, because its daemon workers may outlive every
    // other static object.
    static std::mutex lock;
    static std::shared_ptr<URLSnarferThreadPool>* defaultPool = nullptr;
    std::lock_guard guard(lock);
    if (!defaultPool) {
        defaultPool = new std::shared_ptr<URLSnarferThreadPool>(std::make_shared<URLSnarferThreadPool>(0, IDLE_TIMEOUT));
        // A request is handed over on the download's dispatch thread, which
        // must not pay for starting a thread: the workers keep one spare.
        (*defaultPool)->setKeepSpare(true);
    }
    return *defaultPool;
}

void URLSnarferThreadPool::run(std::shared_ptr<URLSnarferRunnable> task) {
    if (!task) throw platform::NullPointerException("task");
    util::ThreadPool::run(RunnableCall{std::move(task)});
}

void URLSnarferThreadPool::RunnableCall::operator()() const { task->run(); }

std::optional<platform::URL> URLSnarferThreadPool::currentUrl() {
    auto worker = std::dynamic_pointer_cast<URLSnarferThread>(platform::Thread::currentThread());
    if (!worker) return std::nullopt;
    return worker->getUrl();
}

URLSnarferThreadPool::~URLSnarferThreadPool() { setKeepSpare(false); }

std::shared_ptr<util::ThreadPool::PooledThread> URLSnarferThreadPool::createThread() {
    return std::shared_ptr<PooledThread>(new URLSnarferThread(*this));
}

}  // namespace kelvra
