/*
 * Reads a time-out property, parses it strictly and hands a positive value to the HTTP client's
 * setter. Both public operations share one helper and differ only in the property, the names used
 * in the debug lines and the setter. A refused value is logged and answered with false, and the
 * setter is then not called.
 */
#include "util/DefaultSocketTimeoutOverrider.h"

#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace util {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.util.DefaultSocketTimeoutOverrider");
    return log;
}

// A decimal 32-bit integer, or none with the reason.
std::optional<int32_t> parseInt(const std::string& s, std::string& error) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    // Catches the empty text and a lone sign.
    if (i == s.size()) {
        error = "For input string: \"" + s + "\"";
        return std::nullopt;
    }
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        // The cast matters because isdigit is undefined for negative char values.
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
            error = "For input string: \"" + s + "\"";
            return std::nullopt;
        }
        v = v * 10 + (s[i] - '0');
        // Stops long before v could overflow 64 bits. The limit is one above the int32_t maximum
        // because -2147483648 is valid; the check after the loop then refuses 2147483648 without a
        // minus.
        if (v > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) {
            error = "For input string: \"" + s + "\"";
            return std::nullopt;
        }
    }
    if (negative) v = -v;
    if (v > std::numeric_limits<int32_t>::max()) {
        error = "For input string: \"" + s + "\"";
        return std::nullopt;
    }
    return static_cast<int32_t>(v);
}

bool overrideTimeout(const char* property, const char* settingName, const char* fieldName,
                     const std::function<void(int32_t)>& set) {
    // Stays -1 when the text does not parse, so the test below refuses it together with zero and
    // negative numbers.
    int32_t value = -1;
    auto text = platform::SystemProperties::getProperty(property);
    if (text) {
        std::string error;
        if (auto v = parseInt(*text, error)) {
            value = *v;
        } else {
            LOG4CXX_DEBUG(logger(), "Could not parse integer value from " << *text << ":" << error);
        }
    }
    if (!text || value <= 0) {
        LOG4CXX_DEBUG(logger(), "Not overriding " << settingName << " from property");
        return false;
    }
    try {
        set(value);
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Could not set field " << fieldName << ": " << e.what());
        LOG4CXX_DEBUG(logger(), "Failed to override " << fieldName);
        return false;
    }
    LOG4CXX_DEBUG(logger(), "Successfully overrode " << fieldName);
    return true;
}

}  // namespace

bool DefaultSocketTimeoutOverrider::overrideReadTimeout() {
    // The two names differ here: the first is logged when nothing is overridden, the second with
    // the setter's outcome.
    return overrideTimeout(platform::HttpURLConnection::READ_TIMEOUT_PROPERTY, "defaultReadTimeout",
                           "defaultSoTimeout", &platform::HttpURLConnection::setDefaultReadTimeout);
}

bool DefaultSocketTimeoutOverrider::overrideConnectTimeout() {
    return overrideTimeout(platform::HttpURLConnection::CONNECT_TIMEOUT_PROPERTY, "defaultConnectTimeout",
                           "defaultConnectTimeout", &platform::HttpURLConnection::setDefaultConnectTimeout);
}

}  // namespace util
