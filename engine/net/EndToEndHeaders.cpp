/*
 * Keeps headers that concern only one connection out of a header set. Excluded names are stored in
 * lower case in a shared, unchanging set, and lookups lower the asked name the same way.
 * parseEndToEndHeaders first gathers the excluded names from the defaults and the Connection
 * field, then reads the status, then copies the remaining fields by index. What it returns is an
 * ImmutableCopy, whose change operations throw.
 */
#include "net/EndToEndHeaders.h"

#include "io/CustomInputStream.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"

#include <exception>
#include <limits>
#include <vector>

namespace net {

namespace {

// Registers the class under CLASS_NAME when the program's static objects are set up, before any
// explicit call.
const io::QuasiExternalizableRegistry::Registrar<EndToEndHeaders> registrar(EndToEndHeaders::CLASS_NAME);

// Changes only A to Z and leaves every other byte alone, so the result does not depend on the
// locale.
std::string toLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return lower;
}

// The tokens of a Connection value: split at commas, spaces and tabs.
std::vector<std::string> connectionTokens(const std::string& value) {
    // For "close, X-Foo" the first cut is at the comma and gives "close"; the space right after it
    // gives an empty piece, which is skipped; the rest gives "X-Foo".
    std::vector<std::string> tokens;
    size_t pos = 0;
    while (pos < value.size()) {
        const size_t end = value.find_first_of(", \t", pos);
        const size_t stop = end == std::string::npos ? value.size() : end;
        if (stop > pos) tokens.push_back(value.substr(pos, stop - pos));
        pos = stop + 1;
    }
    return tokens;
}

}  // namespace

// Points to an empty set rather than null, because isExcluded dereferences it without a check.
EndToEndHeaders::EndToEndHeaders() : excludeHeaders_(std::make_shared<const NameSet>()) {}

EndToEndHeaders::EndToEndHeaders(int32_t code, const std::optional<std::string>& message,
                                 const std::optional<std::string>& method)
    : HttpHeadersImpl(code, message, method) {
    // Every set of the default list shares one name set: answers are made
    // for every request.
    static const std::shared_ptr<const NameSet> defaults = [] {
        // Built on first use and kept for the life of the process; later sets copy only the
        // pointer.
        NameSet names;
        for (std::string_view name : DEFAULT_HOP_BY_HOP_HEADERS) names.insert(toLower(name));
        return std::make_shared<const NameSet>(std::move(names));
    }();
    excludeHeaders_ = defaults;
}

EndToEndHeaders::EndToEndHeaders(int32_t code, const std::optional<std::string>& message,
                                 const std::optional<std::string>& method,
                                 std::span<const std::string_view> excludeHeaders)
    : HttpHeadersImpl(code, message, method) {
    NameSet names;
    for (std::string_view name : excludeHeaders) names.insert(toLower(name));
    excludeHeaders_ = std::make_shared<const NameSet>(std::move(names));
}

EndToEndHeaders::EndToEndHeaders(const EndToEndHeaders& other)
    : HttpHeadersImpl(other), excludeHeaders_(other.excludeHeaders_) {}

bool EndToEndHeaders::isExcluded(const std::string& name) const {
    return !excludeHeaders_->empty() && excludeHeaders_->contains(toLower(name));
}

void EndToEndHeaders::addHeader(const std::string& name, const std::string& value) {
    if (isExcluded(name)) return;
    HttpHeadersImpl::addHeader(name, value);
}

std::shared_ptr<HttpHeaders> EndToEndHeaders::getImmutable() const { return std::make_shared<ImmutableCopy>(*this); }

std::shared_ptr<HttpHeadersImpl> EndToEndHeaders::clone() const { return std::make_shared<EndToEndHeaders>(*this); }

std::shared_ptr<HttpHeaders> EndToEndHeaders::parseEndToEndHeaders(platform::HttpURLConnection& connection) {
    std::vector<std::string> tokens;
    if (std::optional<std::string> value = connection.getHeaderField("Connection")) tokens = connectionTokens(*value);
    std::vector<std::string_view> names(DEFAULT_HOP_BY_HOP_HEADERS.begin(), DEFAULT_HOP_BY_HOP_HEADERS.end());
    // These views point into tokens, which must stay alive and unchanged until the constructor
    // below has made its lowered copies.
    names.insert(names.end(), tokens.begin(), tokens.end());

    std::shared_ptr<EndToEndHeaders> headers;
    // Two tries at most: an IOException on the first is dropped and all three values are read
    // again; on the second it becomes a ParseException carrying the cause. Other exceptions leave
    // at once.
    for (int attempt = 1; !headers; ++attempt) {
        try {
            const int32_t code = connection.getResponseCode();
            std::optional<std::string> message = connection.getResponseMessage();
            std::string method = connection.getRequestMethod();
            headers = std::make_shared<EndToEndHeaders>(code, message, method, names);
        } catch (const platform::IOException& e) {
            if (attempt == 2)
                throw platform::ParseException("Unable to get headers: " + e.getMessage(), -1, std::current_exception());
        }
    }

    // Walks the fields until an index has neither key nor value. Index 0 is commonly the status
    // line, a value without a key, so a missing key alone must not end the loop; such an entry is
    // just passed over.
    for (int32_t i = 0;; ++i) {
        std::optional<std::string> name = connection.getHeaderFieldKey(i);
        std::optional<std::string> value = connection.getHeaderField(i);
        if (name) {
            // The exclusion comes first: an excluded field may even lack its value.
            if (!headers->isExcluded(*name)) {
                if (!value) throw platform::IllegalArgumentException("Null value specified.");
                headers->addHeaderDirect(*name, *value, true);
            }
        } else if (!value) {
            break;
        }
        // Stops before ++i could overflow, for a connection that never reports an end.
        if (i == std::numeric_limits<int32_t>::max()) break;
    }
    return headers->getImmutable();
}

EndToEndHeaders::ImmutableCopy::ImmutableCopy(const EndToEndHeaders& source) : EndToEndHeaders(source) {}

void EndToEndHeaders::ImmutableCopy::addHeader(const std::string&, const std::string&) {
    throw platform::UnsupportedOperationException();
}

// The cast is needed because this method is const while the return type is not. When no shared_ptr
// owns the object, lock() gives nothing and a fresh copy is returned.
std::shared_ptr<HttpHeaders> EndToEndHeaders::ImmutableCopy::getImmutable() const {
    // Handing out this object cannot lead to a change: every change fails.
    if (auto self = weak_from_this().lock()) return std::const_pointer_cast<HttpHeaders>(self);
    return std::make_shared<ImmutableCopy>(*this);
}

void EndToEndHeaders::ImmutableCopy::setHeader(const std::string&, const std::string&) {
    throw platform::UnsupportedOperationException();
}

void EndToEndHeaders::ImmutableCopy::setRequestMethod(const std::optional<std::string>&) {
    throw platform::UnsupportedOperationException();
}

void EndToEndHeaders::ImmutableCopy::setResponseCode(int32_t) { throw platform::UnsupportedOperationException(); }

void EndToEndHeaders::ImmutableCopy::setResponseMessage(const std::optional<std::string>&) {
    throw platform::UnsupportedOperationException();
}

// Even copying through clone() is refused here, so code holding a general HttpHeadersImpl must not
// count on it for an immutable set.
std::shared_ptr<HttpHeadersImpl> EndToEndHeaders::ImmutableCopy::clone() const {
    throw platform::UnsupportedOperationException();
}

}  // namespace net
