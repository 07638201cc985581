#pragma once
// The connection of a "resource:" URL: the body is the engine's built-in
// resource named by the URL's path without its leading "/" (so
// "resource:/static/proxy.pac" is the resource "static/proxy.pac"). Empty
// path elements are dropped, so "resource:/static//a" names "static/a", as
// a file URL with a doubled "/" names the same file; "." and ".." elements
// are refused. A name the store does not hold fails connect with
// FileNotFoundException.
//
// Built-in resources and files in a directory are thus reached the same way:
// a base URL of either kind with a name appended opens the named entry.
// The handler registers itself for "resource" (over the engine's own store)
// when the run-time layer is loaded; a handler over another store serves
// tests.

#include "platform/Resources.h"
#include "platform/URLConnection.h"
#include "platform/URLStreamHandler.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class ResourceURLConnection : public URLConnection {
public:
    static constexpr const char* PROTOCOL = "resource";

    class Handler : public URLStreamHandler {
    public:
        // Over the engine's own store.
        Handler();
        // Over a store that outlives the handler's connections.
        explicit Handler(std::shared_ptr<const Resources> resources);
        std::shared_ptr<URLConnection> openConnection(const URL& u) override;

    private:
        std::shared_ptr<const Resources> resources_;
    };

    ResourceURLConnection(URL url, std::shared_ptr<const Resources> resources);

    void connect() override;
    std::optional<std::string> getHeaderField(const std::string& name) override;
    std::optional<std::string> getHeaderFieldKey(int32_t n) override;
    std::optional<std::string> getHeaderField(int32_t n) override;
    HeaderFieldMap getHeaderFields() override;
    std::shared_ptr<InputStream> getInputStream() override;

    // The resource name of a path, or none for a path with "." or "..".
    static std::optional<std::string> resourceName(const std::string& path);

private:
    std::shared_ptr<const Resources> resources_;
    std::optional<Resources::Resource> resource_;
};

}  // namespace platform
