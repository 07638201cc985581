#include "net/FilterURLConnection.h"

#include "net/FilterSupport.h"
#include "platform/Exception.h"

namespace net {

namespace {
// Returns its argument so that the check can stand inside the initializer list, ahead of the first
// dereference.
std::shared_ptr<platform::URLConnection> checked(std::shared_ptr<platform::URLConnection> target) {
    if (!target) throw platform::NullPointerException("target is null");
    return target;
}
}  // namespace

// The base is initialised before target_, so a null target throws before getURL() is called on it.
// checked() receives a copy, which leaves target filled for the std::move that follows.
FilterURLConnection::FilterURLConnection(std::shared_ptr<platform::URLConnection> target)
    : platform::URLConnection(checked(target)->getURL()), target_(std::move(target)) {}

std::string FilterURLConnection::toString() const { return target_->toString(); }
// Asks the target each time; the URL given to the base constructor is only the one it had at
// construction.
platform::URL FilterURLConnection::getURL() const { return target_->getURL(); }
std::string FilterURLConnection::getPermission() const { return target_->getPermission(); }

void FilterURLConnection::setConnectTimeout(int32_t millis) { target_->setConnectTimeout(millis); }
int32_t FilterURLConnection::getConnectTimeout() const { return target_->getConnectTimeout(); }
void FilterURLConnection::setReadTimeout(int32_t millis) { target_->setReadTimeout(millis); }
int32_t FilterURLConnection::getReadTimeout() const { return target_->getReadTimeout(); }
void FilterURLConnection::setDoInput(bool v) { target_->setDoInput(v); }
bool FilterURLConnection::getDoInput() const { return target_->getDoInput(); }
void FilterURLConnection::setDoOutput(bool v) { target_->setDoOutput(v); }
bool FilterURLConnection::getDoOutput() const { return target_->getDoOutput(); }
void FilterURLConnection::setUseCaches(bool v) { target_->setUseCaches(v); }
bool FilterURLConnection::getUseCaches() const { return target_->getUseCaches(); }
void FilterURLConnection::setAllowUserInteraction(bool v) { target_->setAllowUserInteraction(v); }
bool FilterURLConnection::getAllowUserInteraction() const { return target_->getAllowUserInteraction(); }
void FilterURLConnection::setIfModifiedSince(int64_t v) { target_->setIfModifiedSince(v); }
int64_t FilterURLConnection::getIfModifiedSince() const { return target_->getIfModifiedSince(); }

void FilterURLConnection::setRequestProperty(const std::string& key, const std::string& value) {
    target_->setRequestProperty(key, value);
}

void FilterURLConnection::addRequestProperty(const std::string& key, const std::string& value) {
    // Capturing by reference works because the lambda runs before forwardOrUnsupported returns.
    // Exceptions of other types pass through unchanged.
    detail::forwardOrUnsupported("addRequestProperty", [&] { target_->addRequestProperty(key, value); });
}

std::optional<std::string> FilterURLConnection::getRequestProperty(const std::string& key) const {
    return target_->getRequestProperty(key);
}

platform::HeaderFieldMap FilterURLConnection::getRequestProperties() const {
    return detail::forwardOrUnsupported("getRequestProperties", [&] { return target_->getRequestProperties(); });
}

std::optional<std::string> FilterURLConnection::getHeaderField(const std::string& name) {
    return target_->getHeaderField(name);
}

std::optional<std::string> FilterURLConnection::getHeaderFieldKey(int32_t n) { return target_->getHeaderFieldKey(n); }
std::optional<std::string> FilterURLConnection::getHeaderField(int32_t n) { return target_->getHeaderField(n); }

bool FilterURLConnection::hasHeaderField(int32_t n) { return target_->hasHeaderField(n); }

platform::HeaderFieldMap FilterURLConnection::getHeaderFields() {
    return detail::forwardOrUnsupported("getHeaderFields", [&] { return target_->getHeaderFields(); });
}

std::shared_ptr<platform::OutputStream> FilterURLConnection::getOutputStream() { return target_->getOutputStream(); }
bool FilterURLConnection::isConnected() const { return target_->isConnected(); }

}  // namespace net
