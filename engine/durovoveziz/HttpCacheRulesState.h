#pragma once
// What the cache-rules evaluators of one request share: the request's URI,
// the cached response record, and parsers over the request, the cached
// response and the new response, each set once the road applies it; and the
// clock that ages are measured by (milliseconds since 1970; the system clock
// unless a test gives one).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace durovoveziz {

class CacheHeadersParser;
class Metadata;

class HttpCacheRulesState {
public:
    using Clock = std::function<int64_t()>;

    explicit HttpCacheRulesState(Clock clock = {});

    // platform::IllegalStateException with the message ("Request not
    // applied." when null) unless a request was applied. A fixed text, so
    // that a request that was applied builds no message it never shows.
    void assertRequest(const char* message) const;
    int64_t now() const;

    std::string uri;
    std::shared_ptr<Metadata> metadata;
    std::shared_ptr<CacheHeadersParser> request;
    std::shared_ptr<CacheHeadersParser> cached;
    std::shared_ptr<CacheHeadersParser> response;

private:
    Clock clock_;
};

}  // namespace durovoveziz
