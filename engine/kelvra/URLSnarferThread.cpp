#include "kelvra/URLSnarferThread.h"

#include "kelvra/URLSnarferRunnable.h"
#include "platform/Monitor.h"

#include <utility>

namespace kelvra {

URLSnarferThreadPool::URLSnarferThread::URLSnarferThread(URLSnarferThreadPool& pool) : PooledThread(pool) {
    // Unlike plain pooled workers, fetch workers never keep the process alive,
    // whoever creates them.
    setDaemon(true);
}

void URLSnarferThreadPool::URLSnarferThread::setRunnable(Task task) {
    platform::Synchronized sync(monitor_);
    std::optional<platform::URL> url;
    if (const auto* call = task.target<RunnableCall>(); call && call->task) url = call->task->getUrl();
    PooledThread::setRunnable(std::move(task));
    url_ = std::move(url);
}

std::optional<platform::URL> URLSnarferThreadPool::URLSnarferThread::getUrl() {
    platform::Synchronized sync(monitor_);
    return url_;
}

}  // namespace kelvra
