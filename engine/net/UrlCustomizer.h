#pragma once
// The hook through which download strategies rewrite the URLs a download
// uses.

#include "platform/URL.h"

#include <string>

namespace net {

class UrlCustomizer {
public:
    // Marks the per-request context that the caller passes along (the cache
    // connection implements it). May be null where a caller has none.
    class Context {
    public:
        virtual ~Context() = default;
    };

    virtual ~UrlCustomizer() = default;
    // The URL to use in place of url.
    virtual platform::URL customizeUrl(const platform::URL& url, Context* context) = 0;
    // A URL made from text; fails as URL parsing fails for malformed text.
    virtual platform::URL createUrl(const std::string& text, Context* context) = 0;
};

}  // namespace net
