#pragma once
// A task of the fetch pool: one range request, with the URL it fetches from.
// The range downloader's fetch job is the one implementation.

#include "kelvra/URLSnarferThreadPool.h"
#include "platform/URL.h"

#include <utility>

namespace kelvra {

class URLSnarferThreadPool::URLSnarferRunnable {
public:
    explicit URLSnarferRunnable(platform::URL url) : url_(std::move(url)) {}
    virtual ~URLSnarferRunnable() = default;
    URLSnarferRunnable(const URLSnarferRunnable&) = delete;
    URLSnarferRunnable& operator=(const URLSnarferRunnable&) = delete;

    const platform::URL& getUrl() const { return url_; }

    // Runs on the worker; an exception is logged at the top of the worker,
    // which then ends.
    virtual void run() = 0;

private:
    const platform::URL url_;
};

}  // namespace kelvra
