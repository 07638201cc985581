/*
 * Feeds the same text into the read and the connect timeout property and checks that the
 * process-wide defaults are replaced only by a positive integer in range.
 */
#include "util/DefaultSocketTimeoutOverrider.h"

#include "platform/HttpURLConnection.h"
#include "platform/SystemProperties.h"

#include <gtest/gtest.h>

using platform::HttpURLConnection;
using platform::ScopedSystemProperty;
using util::DefaultSocketTimeoutOverrider;

TEST(DefaultSocketTimeoutOverriderTest, CopiesOnlyPositiveIntegers) {
    // These defaults are static and would leak into other tests, so they are saved before the
    // first case and put back after the last.
    const int32_t oldRead = HttpURLConnection::getDefaultReadTimeout();
    const int32_t oldConnect = HttpURLConnection::getDefaultConnectTimeout();
    struct Case {
        std::optional<std::string> value;
        bool overridden;
    };
    // 99999999999 is a number but exceeds the largest int32_t, 2147483647, so it is refused just
    // like an unset property or "abc".
    const Case cases[] = {{std::nullopt, false}, {"abc", false}, {"0", false}, {"-5", false},
                          {"99999999999", false}, {"", false}, {"12345", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ScopedSystemProperty read(HttpURLConnection::READ_TIMEOUT_PROPERTY, c.value);
        ScopedSystemProperty connect(HttpURLConnection::CONNECT_TIMEOUT_PROPERTY, c.value);
        EXPECT_EQ(DefaultSocketTimeoutOverrider::overrideReadTimeout(), c.overridden);
        EXPECT_EQ(DefaultSocketTimeoutOverrider::overrideConnectTimeout(), c.overridden);
        if (c.overridden) {
            EXPECT_EQ(HttpURLConnection::getDefaultReadTimeout(), 12345);
            EXPECT_EQ(HttpURLConnection::getDefaultConnectTimeout(), 12345);
        }
    }
    HttpURLConnection::setDefaultReadTimeout(oldRead);
    HttpURLConnection::setDefaultConnectTimeout(oldConnect);
}
