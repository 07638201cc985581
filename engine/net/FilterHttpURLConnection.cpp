#include "net/FilterHttpURLConnection.h"

#include "net/FilterSupport.h"
#include "platform/Exception.h"

namespace net {

namespace {
// Takes its own copy of the pointer, so the caller's argument is still there to be moved into
// target_ afterwards.
std::shared_ptr<platform::HttpURLConnection> checked(std::shared_ptr<platform::HttpURLConnection> target) {
    if (!target) throw platform::NullPointerException("target is null");
    return target;
}
}  // namespace

// The base is built before target_, so the null check has to happen in its initializer, ahead of
// the getURL() call.
FilterHttpURLConnection::FilterHttpURLConnection(std::shared_ptr<platform::HttpURLConnection> target)
    : platform::HttpURLConnection(checked(target)->getURL()), target_(std::move(target)) {}

std::string FilterHttpURLConnection::toString() const { return target_->toString(); }
// Asked anew on every call: when the target moves to another address, as after a redirect, the new
// one shows here, while the URL given to the base at construction stays as it was.
platform::URL FilterHttpURLConnection::getURL() const { return target_->getURL(); }
std::string FilterHttpURLConnection::getPermission() const { return target_->getPermission(); }

void FilterHttpURLConnection::connect() { target_->connect(); }
void FilterHttpURLConnection::disconnect() { target_->disconnect(); }
bool FilterHttpURLConnection::usingProxy() { return target_->usingProxy(); }
// Reports the target's state, so a target that was already connected when it was wrapped counts as
// connected here too.
bool FilterHttpURLConnection::isConnected() const { return target_->isConnected(); }

void FilterHttpURLConnection::setConnectTimeout(int32_t millis) { target_->setConnectTimeout(millis); }
int32_t FilterHttpURLConnection::getConnectTimeout() const { return target_->getConnectTimeout(); }
void FilterHttpURLConnection::setReadTimeout(int32_t millis) { target_->setReadTimeout(millis); }
int32_t FilterHttpURLConnection::getReadTimeout() const { return target_->getReadTimeout(); }
void FilterHttpURLConnection::setDoInput(bool v) { target_->setDoInput(v); }
bool FilterHttpURLConnection::getDoInput() const { return target_->getDoInput(); }
void FilterHttpURLConnection::setDoOutput(bool v) { target_->setDoOutput(v); }
bool FilterHttpURLConnection::getDoOutput() const { return target_->getDoOutput(); }
void FilterHttpURLConnection::setUseCaches(bool v) { target_->setUseCaches(v); }
bool FilterHttpURLConnection::getUseCaches() const { return target_->getUseCaches(); }
void FilterHttpURLConnection::setAllowUserInteraction(bool v) { target_->setAllowUserInteraction(v); }
bool FilterHttpURLConnection::getAllowUserInteraction() const { return target_->getAllowUserInteraction(); }
void FilterHttpURLConnection::setIfModifiedSince(int64_t v) { target_->setIfModifiedSince(v); }
int64_t FilterHttpURLConnection::getIfModifiedSince() const { return target_->getIfModifiedSince(); }

// Which methods are accepted, and whether a change is still allowed, is decided by the target.
void FilterHttpURLConnection::setRequestMethod(const std::string& method) { target_->setRequestMethod(method); }
std::string FilterHttpURLConnection::getRequestMethod() const { return target_->getRequestMethod(); }
void FilterHttpURLConnection::setInstanceFollowRedirects(bool f) { target_->setInstanceFollowRedirects(f); }
bool FilterHttpURLConnection::getInstanceFollowRedirects() const { return target_->getInstanceFollowRedirects(); }

void FilterHttpURLConnection::setRequestProperty(const std::string& key, const std::string& value) {
    target_->setRequestProperty(key, value);
}

void FilterHttpURLConnection::addRequestProperty(const std::string& key, const std::string& value) {
    // The name passed along becomes the message of the UnsupportedOperationException, so keep it
    // equal to the method's name.
    detail::forwardOrUnsupported("addRequestProperty", [&] { target_->addRequestProperty(key, value); });
}

std::optional<std::string> FilterHttpURLConnection::getRequestProperty(const std::string& key) const {
    return target_->getRequestProperty(key);
}

platform::HeaderFieldMap FilterHttpURLConnection::getRequestProperties() const {
    // The map comes back through the helper as the lambda's result.
    return detail::forwardOrUnsupported("getRequestProperties", [&] { return target_->getRequestProperties(); });
}

int32_t FilterHttpURLConnection::getResponseCode() { return target_->getResponseCode(); }
std::optional<std::string> FilterHttpURLConnection::getResponseMessage() { return target_->getResponseMessage(); }

// Lookup by name, lookup by index and the whole map each go straight to the target and not through
// one another. A subclass that hides or changes a field must therefore override all of them, or
// the views will disagree.
std::optional<std::string> FilterHttpURLConnection::getHeaderField(const std::string& name) {
    return target_->getHeaderField(name);
}

std::optional<std::string> FilterHttpURLConnection::getHeaderFieldKey(int32_t n) {
    return target_->getHeaderFieldKey(n);
}

std::optional<std::string> FilterHttpURLConnection::getHeaderField(int32_t n) { return target_->getHeaderField(n); }

bool FilterHttpURLConnection::hasHeaderField(int32_t n) { return target_->hasHeaderField(n); }

platform::HeaderFieldMap FilterHttpURLConnection::getHeaderFields() {
    return detail::forwardOrUnsupported("getHeaderFields", [&] { return target_->getHeaderFields(); });
}

// The target's own streams are handed out unwrapped; a subclass that alters the body overrides
// these, and reading or closing one acts directly on the target's stream.
std::shared_ptr<platform::InputStream> FilterHttpURLConnection::getInputStream() { return target_->getInputStream(); }
std::shared_ptr<platform::InputStream> FilterHttpURLConnection::getErrorStream() { return target_->getErrorStream(); }
std::shared_ptr<platform::OutputStream> FilterHttpURLConnection::getOutputStream() {
    return target_->getOutputStream();
}

}  // namespace net
