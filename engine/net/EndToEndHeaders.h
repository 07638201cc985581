#pragma once
// A header set that silently drops hop-by-hop headers, the ones that belong
// to one connection only and must not be passed on or kept with a cached
// file: the names of the HTTP/1.1 list and, for a set built from a live
// response, the names that the response's own Connection header lists.
//
// Only the two-argument addHeader filters, and with it setHeader and
// fromStream, which add through it; addHeaders, the three-argument addHeader
// and the copy constructor keep what they are given. A set made without
// arguments (as the record stream makes stored sets) excludes nothing.

#include "net/HttpHeadersImpl.h"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace platform {
class HttpURLConnection;
}  // namespace platform

namespace net {

class EndToEndHeaders : public HttpHeadersImpl {
public:
    class ImmutableCopy;

    static constexpr const char* CLASS_NAME = "com.ravazivadazizod.net.EndToEndHeaders";

    static constexpr std::array<std::string_view, 8> DEFAULT_HOP_BY_HOP_HEADERS = {
        "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
        "TE",         "Trailers",   "Transfer-Encoding",  "Upgrade"};

    // Empty, code -1, excluding nothing.
    EndToEndHeaders();
    // Excluding DEFAULT_HOP_BY_HOP_HEADERS.
    EndToEndHeaders(int32_t code, const std::optional<std::string>& message, const std::optional<std::string>& method);
    // Excluding the given names (any letter case).
    EndToEndHeaders(int32_t code, const std::optional<std::string>& message, const std::optional<std::string>& method,
                    std::span<const std::string_view> excludeHeaders);
    // Status and pairs of the other set, unfiltered; the exclusion set is
    // shared with it.
    EndToEndHeaders(const EndToEndHeaders& other);
    EndToEndHeaders& operator=(const EndToEndHeaders& other) = default;
    ~EndToEndHeaders() override = default;

    // The end-to-end response headers of the connection as an immutable set:
    // the default names and the tokens of the response's Connection field
    // are left out. The failures of HttpHeadersImpl::parse.
    static std::shared_ptr<HttpHeaders> parseEndToEndHeaders(platform::HttpURLConnection& connection);

    // Does nothing for an excluded name.
    void addHeader(const std::string& name, const std::string& value) override;
    using HttpHeadersImpl::addHeader;
    std::shared_ptr<HttpHeaders> getImmutable() const override;
    std::shared_ptr<HttpHeadersImpl> clone() const override;

    // Whether the name (any letter case) is excluded.
    bool isExcluded(const std::string& name) const;

private:
    using NameSet = std::unordered_set<std::string>;

    // Never changed after construction, so copies share it.
    std::shared_ptr<const NameSet> excludeHeaders_;
};

// The set that getImmutable builds: a snapshot whose change operations fail
// with platform::UnsupportedOperationException (no message).
class EndToEndHeaders::ImmutableCopy : public EndToEndHeaders {
public:
    explicit ImmutableCopy(const EndToEndHeaders& source);

    void addHeader(const std::string& name, const std::string& value) override;
    using EndToEndHeaders::addHeader;
    bool isModifiable() const override { return false; }
    std::shared_ptr<HttpHeaders> getImmutable() const override;
    void setHeader(const std::string& name, const std::string& value) override;
    void setRequestMethod(const std::optional<std::string>& method) override;
    void setResponseCode(int32_t code) override;
    void setResponseMessage(const std::optional<std::string>& message) override;
    std::shared_ptr<HttpHeadersImpl> clone() const override;
};

}  // namespace net
