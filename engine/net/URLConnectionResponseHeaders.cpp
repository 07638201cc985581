/*
 * Presents the response of an HttpURLConnection as a read-only HttpHeaders. Lookups go to the
 * connection when they are called, and the methods that would change headers, method or status
 * throw UnsupportedOperationException. Callers count headers from 0, while the connection counts
 * its fields from 1 because field 0 is the status line. Code that walks the fields starts at 1 and
 * stops at the first one without a key. The status getters turn an IOException into -1 or no
 * value, so the view can be read even after a failed exchange.
 */
#include "net/URLConnectionResponseHeaders.h"

#include "net/HttpDate.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"

#include <limits>
#include <utility>
#include <vector>

namespace net {

namespace {

// The largest index, at which adding 1 would overflow int32_t. The position lookups refuse it, the
// loops stop at it, and ValueIterator uses it as its end mark.
constexpr int32_t LAST_INDEX = std::numeric_limits<int32_t>::max();

// Walks a list of names that it owns, so it does not depend on the connection after it is built.
class NameIterator : public HttpHeaders::StringIterator {
public:
    explicit NameIterator(std::vector<std::string> names) : names_(std::move(names)) {}
    bool hasNext() override { return next_ < names_.size(); }
    std::string next() override {
        if (next_ >= names_.size()) throw platform::NoSuchElementException("Iterator");
        return names_[next_++];
    }
    void remove() override { throw platform::UnsupportedOperationException(); }

private:
    std::vector<std::string> names_;
    size_t next_ = 0;
};

}  // namespace

URLConnectionResponseHeaders::URLConnectionResponseHeaders(std::shared_ptr<platform::HttpURLConnection> uc)
    : uc_(std::move(uc)) {
    if (!uc_) throw platform::NullPointerException("uc");
}

void URLConnectionResponseHeaders::addHeader(const std::string&, const std::string&) {
    throw platform::UnsupportedOperationException();
}

void URLConnectionResponseHeaders::addHeaders(const HttpHeaders&) { throw platform::UnsupportedOperationException(); }

// Relies on getHeaderKey for the range check, so a negative index is simply not contained.
bool URLConnectionResponseHeaders::containsHeader(int32_t index) const { return getHeaderKey(index).has_value(); }

bool URLConnectionResponseHeaders::containsHeader(const std::string& name) const {
    return uc_->getHeaderField(name).has_value();
}

std::optional<std::string> URLConnectionResponseHeaders::getHeader(int32_t index) const {
    // Position -1 would be the status line; positions past the last index
    // have no field number.
    if (index < 0 || index == LAST_INDEX) return std::nullopt;
    // Position 0 reads field 1, the first real header.
    return uc_->getHeaderField(index + 1);
}

std::optional<std::string> URLConnectionResponseHeaders::getHeader(const std::string& name) const {
    return uc_->getHeaderField(name);
}

// Gives -1 both for an absent header and for a value that HttpDate cannot parse, so callers cannot
// tell the two apart.
int64_t URLConnectionResponseHeaders::getHeaderDate(const std::string& name) const {
    std::optional<std::string> value = uc_->getHeaderField(name);
    if (!value) return -1;
    // A date without a zone is read as GMT: "Sun, 06 Nov 1994 08:49:37" is parsed as "Sun, 06 Nov
    // 1994 08:49:37 GMT".
    if (value->find("GMT") == std::string::npos) *value += " GMT";
    try {
        return HttpDate::parse(*value);
    } catch (const platform::IllegalArgumentException&) {
        return -1;
    }
}

std::optional<std::string> URLConnectionResponseHeaders::getHeaderKey(int32_t index) const {
    if (index < 0 || index == LAST_INDEX) return std::nullopt;
    return uc_->getHeaderFieldKey(index + 1);
}

HttpHeaders::HeaderMap URLConnectionResponseHeaders::getHeaders() const { return uc_->getHeaderFields(); }

std::shared_ptr<HttpHeaders> URLConnectionResponseHeaders::getImmutable() const {
    // The view refuses every change, so handing out this object is safe.
    if (auto self = weak_from_this().lock()) return std::const_pointer_cast<HttpHeaders>(self);
    return std::make_shared<URLConnectionResponseHeaders>(uc_);
}

std::optional<std::string> URLConnectionResponseHeaders::getRequestMethod() const { return uc_->getRequestMethod(); }

int32_t URLConnectionResponseHeaders::getResponseCode() const {
    try {
        return uc_->getResponseCode();
    } catch (const platform::IOException&) {
        return -1;
    }
}

std::optional<std::string> URLConnectionResponseHeaders::getResponseMessage() const {
    try {
        return uc_->getResponseMessage();
    } catch (const platform::IOException&) {
        return std::nullopt;
    }
}

// Collects the names up front, one for each field, so a header that occurs twice is listed twice.
std::unique_ptr<HttpHeaders::StringIterator> URLConnectionResponseHeaders::headerKeys() const {
    std::vector<std::string> names;
    for (int32_t i = 1;; ++i) {
        std::optional<std::string> name = uc_->getHeaderFieldKey(i);
        if (!name) break;
        names.push_back(std::move(*name));
        // Leaves before the loop's increment could overflow.
        if (i == LAST_INDEX) break;
    }
    return std::make_unique<NameIterator>(std::move(names));
}

std::unique_ptr<HttpHeaders::StringIterator> URLConnectionResponseHeaders::headers(const std::string& name) const {
    // Unlike headerKeys, this iterator shares ownership of the connection and reads fields from it
    // as it moves on.
    return std::make_unique<ValueIterator>(uc_, name);
}

void URLConnectionResponseHeaders::setHeader(const std::string&, const std::string&) {
    throw platform::UnsupportedOperationException();
}

void URLConnectionResponseHeaders::setRequestMethod(const std::optional<std::string>&) {
    throw platform::UnsupportedOperationException();
}

void URLConnectionResponseHeaders::setResponseCode(int32_t) { throw platform::UnsupportedOperationException(); }

void URLConnectionResponseHeaders::setResponseMessage(const std::optional<std::string>&) {
    throw platform::UnsupportedOperationException();
}

// Writes the status, then one line per field. If the status cannot be read, the first line is "-1
// null".
std::string URLConnectionResponseHeaders::toString() const {
    std::string text = std::to_string(getResponseCode()) + " " + getResponseMessage().value_or("null") + "\n";
    for (int32_t i = 1;; ++i) {
        std::optional<std::string> name = uc_->getHeaderFieldKey(i);
        if (!name) break;
        text += *name + ": " + uc_->getHeaderField(i).value_or("null") + "\n";
        if (i == LAST_INDEX) break;
    }
    return text;
}

URLConnectionResponseHeaders::ValueIterator::ValueIterator(std::shared_ptr<platform::HttpURLConnection> uc,
                                                           std::string name)
    : uc_(std::move(uc)), name_(std::move(name)) {
    // Finds the first match now, because next_ holding a value is what marks that another element
    // exists.
    advance();
}

// Moves i_ to the next field with the wanted name and stores its value in next_; a matching field
// without a value is passed over. next_ is cleared first, so it stays empty when the fields run
// out.
void URLConnectionResponseHeaders::ValueIterator::advance() {
    next_.reset();
    while (i_ < LAST_INDEX) {
        ++i_;
        std::optional<std::string> key = uc_->getHeaderFieldKey(i_);
        if (!key) {
            // Stay at the end: later steps must not look past it.
            i_ = LAST_INDEX;
            return;
        }
        if (*key != name_) continue;
        std::optional<std::string> value = uc_->getHeaderField(i_);
        if (value) {
            next_ = std::move(value);
            return;
        }
    }
}

std::string URLConnectionResponseHeaders::ValueIterator::next() {
    if (!next_) throw platform::NoSuchElementException("Iterator");
    // The value has to be taken out before advance, which clears next_ and fills it with the
    // following match. If fields 2 and 5 match, returning the value of field 2 already loads that
    // of field 5.
    std::string value = std::move(*next_);
    advance();
    return value;
}

void URLConnectionResponseHeaders::ValueIterator::remove() { throw platform::UnsupportedOperationException(); }

}  // namespace net
