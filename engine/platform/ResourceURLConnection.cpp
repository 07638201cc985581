/*
 * Answers URL requests from a resource store: the handler makes one connection per call, and
 * connect turns the URL's path into a name, looks it up and keeps what it found. The header and
 * stream getters call connect themselves, so callers need no particular order, and a successful
 * lookup is not repeated. The one header offered is content-length, taken from the resource's byte
 * count.
 */
#include "platform/ResourceURLConnection.h"

#include "platform/Exception.h"
#include "platform/UrlEncoding.h"

#include <strings.h>

namespace platform {

namespace {

// The engine's store lives for the whole process; the pointer owns nothing.
std::shared_ptr<const Resources> engineStore() {
    return std::shared_ptr<const Resources>(&Resources::getEngineResources(), [](const Resources*) {});
}

}  // namespace

ResourceURLConnection::Handler::Handler() : resources_(engineStore()) {}

ResourceURLConnection::Handler::Handler(std::shared_ptr<const Resources> resources)
    : resources_(std::move(resources)) {}

std::shared_ptr<URLConnection> ResourceURLConnection::Handler::openConnection(const URL& u) {
    return std::make_shared<ResourceURLConnection>(u, resources_);
}

ResourceURLConnection::ResourceURLConnection(URL url, std::shared_ptr<const Resources> resources)
    : URLConnection(std::move(url)), resources_(std::move(resources)) {}

std::optional<std::string> ResourceURLConnection::resourceName(const std::string& path) {
    std::string name;
    size_t i = 0;
    // Decoding comes before splitting, so a "/" or ".." that appears only after decoding is still
    // split on or refused.
    const std::string decoded = UrlEncoding::decode(path);
    // The last element has j at size, so i becomes size + 1 and the loop ends. "/a//b/" splits
    // into "", "a", "", "b", "" and gives "a/b".
    while (i <= decoded.size()) {
        size_t j = decoded.find('/', i);
        if (j == std::string::npos) j = decoded.size();
        std::string element = decoded.substr(i, j - i);
        if (element == "." || element == "..") return std::nullopt;
        if (!element.empty()) {
            if (!name.empty()) name += '/';
            name += element;
        }
        i = j + 1;
    }
    return name;
}

void ResourceURLConnection::connect() {
    if (connected_) return;
    auto name = resourceName(url_.getPath());
    // A refused path and one that names nothing, such as "/", skip the lookup and fail below just
    // like an unknown name. connected_ stays false then, so the next call tries again.
    if (name && !name->empty()) resource_ = resources_->getResource(*name);
    if (!resource_) throw FileNotFoundException(url_.toExternalForm());
    connected_ = true;
}

std::optional<std::string> ResourceURLConnection::getHeaderField(const std::string& name) {
    connect();
    if (strcasecmp(name.c_str(), "content-length") == 0) return std::to_string(resource_->getBytes().size());
    return std::nullopt;
}

std::optional<std::string> ResourceURLConnection::getHeaderFieldKey(int32_t n) {
    connect();
    if (n == 1) return "content-length";
    return std::nullopt;
}

std::optional<std::string> ResourceURLConnection::getHeaderField(int32_t n) {
    auto key = getHeaderFieldKey(n);
    return key ? getHeaderField(*key) : std::nullopt;
}

HeaderFieldMap ResourceURLConnection::getHeaderFields() {
    connect();
    return {{"content-length", {std::to_string(resource_->getBytes().size())}}};
}

std::shared_ptr<InputStream> ResourceURLConnection::getInputStream() {
    connect();
    return resource_->openStream();
}

namespace {

// Initialised for its side effect during static initialisation. Making the handler also builds the
// engine's store if nothing has asked for it before.
[[maybe_unused]] const bool registered = [] {
    URL::setProtocolHandler(ResourceURLConnection::PROTOCOL, std::make_shared<ResourceURLConnection::Handler>());
    return true;
}();

}  // namespace

}  // namespace platform
