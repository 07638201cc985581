#pragma once
// A worker of the fetch pool: a daemon pooled thread that remembers the URL
// of the task it was last given (none before the first task).

#include "kelvra/URLSnarferThreadPool.h"
#include "platform/URL.h"

#include <optional>

namespace kelvra {

class URLSnarferThreadPool::URLSnarferThread : public util::ThreadPool::PooledThread {
public:
    ~URLSnarferThread() override = default;

    // Under the worker's monitor: the pooled hand-over, then the task's URL
    // is recorded (a task that is not a URLSnarferRunnable records none).
    void setRunnable(Task task) override;

    std::optional<platform::URL> getUrl();

private:
    friend class URLSnarferThreadPool;
    explicit URLSnarferThread(URLSnarferThreadPool& pool);

    std::optional<platform::URL> url_;  // guarded by monitor_
};

}  // namespace kelvra
