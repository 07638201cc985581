/*
 * Drives the two URL customizers through their observable results: the text of the returned URL,
 * the kind of connection it opens, the names looked up and the requests an origin receives. The
 * first tests use scripted lookups and a recording throttle factory, so they can count how often
 * each is consulted. The last two fetch from a test origin and read its request log. Customizing
 * takes a context holding the authority's address, the request headers and the source type, and
 * the type decides throttling, redirects and cookies. The redirect default is process-wide, so
 * tests that depend on it hold a guard for their whole body.
 */
#include "tandrix/CookiePassingUrlCustomizer.h"
#include "tandrix/DefaultTandrixUrlCustomizer.h"

#include "durovoveziz/DurovoVezizUrlContextImpl.h"
#include "net/HttpHeadersImpl.h"
#include "tandrix/DefaultThrottleFactory.h"
#include "tandrix/TandrixParameterContext.h"
#include "throttle/BasicThrottle.h"
#include "throttle/ThrottleHttpURLConnection.h"

#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"

#include "support/LogCapture.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using durovoveziz::DurovoVezizUrlContextImpl;
using kelvrautil::DataSourceType;
using tandrix::CookiePassingUrlCustomizer;
using tandrix::DefaultTandrixUrlCustomizer;
using Annotations = std::map<std::string, std::string>;

namespace {

class ScriptedResolver : public tandrix::HostResolver {
public:
    // Until a test replaces this, no name resolves, so a vrell. prefix would count as the engine's
    // mark.
    std::function<bool(const std::string&)> answer = [](const std::string&) { return false; };
    std::vector<std::string> asked;
    bool resolves(const std::string& name) override {
        // Recorded before the answer is computed, so a lookup whose answer throws is still listed.
        asked.push_back(name);
        return answer(name);
    }
};

// Hands out one throttle and counts the requests for it.
class CountingThrottleFactory : public durovoveziz::strategy::ThrottleFactory {
public:
    // Null until a test sets it, and then the same object is returned for every URI.
    std::shared_ptr<throttle::Throttle> throttle;
    std::vector<std::string> asked;
    std::shared_ptr<throttle::Throttle> createDownloadThrottle(const std::string& uri) override {
        asked.push_back(uri);
        return throttle;
    }
    // Client throttles are not recorded, so the list of asked URIs covers download throttles
    // alone.
    std::shared_ptr<throttle::Throttle> createClientThrottle(const std::string&) override { return nullptr; }
};

// The process-wide redirect default as the engine sets it at start (off),
// restored afterwards.
class RedirectsOff {
public:
    // The initializer reads the old setting before the body overwrites it. The destructor puts it
    // back even when a failed ASSERT leaves the test early.
    RedirectsOff() : old_(platform::HttpURLConnection::getFollowRedirects()) {
        platform::HttpURLConnection::setFollowRedirects(false);
    }
    ~RedirectsOff() { platform::HttpURLConnection::setFollowRedirects(old_); }

private:
    bool old_;
};

// The one address serves both as the context's URI string and as its parsed URL, so it stands for
// the authority even when a test then customizes a different mirror URL. The customizer takes the
// context by pointer, so callers keep the result in a local variable.
DurovoVezizUrlContextImpl contextFor(const std::string& uri, DataSourceType type,
                                     std::shared_ptr<net::HttpHeaders> headers = nullptr) {
    return DurovoVezizUrlContextImpl(uri, platform::URL(uri), std::move(headers), nullptr, type);
}

}  // namespace

// One lookup settles the case where the prefixed name does not resolve: the prefix is a mark and
// is removed. If it does resolve, a second, different name tells a wildcard domain from a real
// server. With the wildcard both names resolve, so the prefix still goes; with realServer only
// vrell.example.com does, so the URL stays whole and gets no annotation.
TEST(DefaultTandrixUrlCustomizer, VrellPrefixIsTheEnginesMarkUnlessTheSiteHasSuchAServer) {
    struct Case {
        const char* what;
        std::string url;
        std::function<bool(const std::string&)> dns;
        std::string expected;
        bool annotated;
        size_t lookups;
    };
    auto none = [](const std::string&) { return false; };
    auto wildcard = [](const std::string&) { return true; };
    auto realServer = [](const std::string& name) { return name == "vrell.example.com"; };
    // The cases that expect zero lookups use the wildcard answer on purpose: every name would
    // resolve, so the count shows that the URL's form alone decided the result.
    const std::vector<Case> cases = {
        {"no prefix", "http://example.com/clip.mov", wildcard, "http://example.com/clip.mov", false, 0},
        {"mark only", "http://vrell.example.com/clip.mov?a=1", none, "http://example.com/clip.mov?a=1", true, 1},
        {"wildcard domain", "http://vrell.example.com:8080/clip.mov", wildcard, "http://example.com:8080/clip.mov",
         true, 2},
        {"real vrell. server", "http://vrell.example.com/clip.mov", realServer, "http://vrell.example.com/clip.mov",
         false, 2},
        {"no scheme", "vrell.example.com/clip.mov", wildcard, "vrell.example.com/clip.mov", false, 0},
        {"unknown scheme", "gopher://vrell.example.com/x", wildcard, "gopher://vrell.example.com/x", false, 0},
    };
    for (const auto& c : cases) {
        // Several cases share the host vrell.example.com and the customizer remembers its verdict,
        // so each case needs a new resolver and customizer to start from zero lookups.
        auto resolver = std::make_shared<ScriptedResolver>();
        resolver->answer = c.dns;
        DefaultTandrixUrlCustomizer customizer(nullptr, resolver);
        Annotations annotations;
        EXPECT_EQ(customizer.extractAnnotations(c.url, annotations), c.expected) << c.what;
        const Annotations expectedAnnotations = c.annotated ? Annotations{{"X-Vrell-Control", "do-vrell"}} : Annotations{};
        EXPECT_EQ(annotations, expectedAnnotations) << c.what;
        EXPECT_EQ(resolver->asked.size(), c.lookups) << c.what;
        // Guards the access to the first recorded name, which does not exist when no lookup was
        // made.
        if (c.lookups > 0) {
            EXPECT_EQ(resolver->asked[0], "vrell.example.com") << c.what;
            Annotations again;
            EXPECT_EQ(customizer.extractAnnotations(c.url, again), c.expected) << c.what;
            EXPECT_EQ(resolver->asked.size(), c.lookups) << c.what << ": a second request makes no lookup";
        }
    }
}

TEST(DefaultTandrixUrlCustomizer, ALookupFailurePassesToTheCaller) {
    auto resolver = std::make_shared<ScriptedResolver>();
    // The return type is spelled out because a body that only throws would deduce void, which
    // cannot be stored in a function returning bool.
    resolver->answer = [](const std::string& name) -> bool {
        throw platform::SocketTimeoutException("Name lookup of " + name + " timed out after 5000 ms");
    };
    DefaultTandrixUrlCustomizer customizer(nullptr, resolver);
    Annotations annotations;
    EXPECT_THROW(customizer.extractAnnotations("http://vrell.example.com/a", annotations),
                 platform::SocketTimeoutException);
    // The annotation must not be written before the lookup has given its verdict, or a failed call
    // would leave a half-made result with the caller.
    EXPECT_TRUE(annotations.empty());
}

TEST(DefaultTandrixUrlCustomizer, ThrottlesAndRedirectsByKindOfSource) {
    RedirectsOff redirectsOff;
    auto factory = std::make_shared<CountingThrottleFactory>();
    // No data is read in this test, so the rate has no effect; only the presence of a throttle
    // matters.
    factory->throttle = std::make_shared<throttle::BasicThrottle>(100.0);
    DefaultTandrixUrlCustomizer customizer(factory, std::make_shared<ScriptedResolver>());
    const std::string authority = "http://127.0.0.1:9/clip.mov";
    struct Case {
        DataSourceType type;
        bool throttled;
    };
    const std::vector<Case> cases = {
        {DataSourceType::AUTHORITY, true},   {DataSourceType::METADATA, false},
        {DataSourceType::EXTERNAL_MIRROR, true}, {DataSourceType::VRELL_MIRROR, true},
        {DataSourceType::CONTENT_VERIFICATION, false}, {DataSourceType::LAN_PEER, true},
        {DataSourceType::WAN_PEER, true},
    };
    for (const auto& c : cases) {
        // The factory is shared by all cases, so its list is emptied to hold just this case's
        // request.
        factory->asked.clear();
        auto context = contextFor(authority, c.type);
        // The source sits on another host than the authority, which shows that the throttle is
        // requested under the authority's URI and not under the mirror's.
        platform::URL source("http://127.0.0.2:9/mirror/clip.mov");
        platform::URL url = customizer.customizeUrl(source, &context);
        // The address text stays the same; customizing shows only in the connection that the URL
        // opens.
        EXPECT_EQ(url.toExternalForm(), source.toExternalForm()) << c.type.toString();
        EXPECT_EQ(factory->asked, c.throttled ? std::vector<std::string>{authority} : std::vector<std::string>{})
            << c.type.toString();
        auto connection = url.openConnection();
        EXPECT_EQ(std::dynamic_pointer_cast<throttle::ThrottleHttpURLConnection>(connection) != nullptr, c.throttled)
            << c.type.toString();
        auto http = std::dynamic_pointer_cast<platform::HttpURLConnection>(connection);
        ASSERT_TRUE(http);
        // The process default is off here, so a kind listed in FOLLOW_REDIRECT_TYPES passes only
        // if the customizer switches following on for that connection.
        EXPECT_EQ(http->getInstanceFollowRedirects(), DefaultTandrixUrlCustomizer::isIn(
                                                          DefaultTandrixUrlCustomizer::FOLLOW_REDIRECT_TYPES, c.type))
            << c.type.toString();
    }

    // With the process-wide default on, the kinds that must not follow are pinned off.
    platform::HttpURLConnection::setFollowRedirects(true);
    // The guard still restores the value found at the start of the test, so switching the default
    // on here does not reach later tests.
    auto context = contextFor(authority, DataSourceType::AUTHORITY);
    auto http = std::dynamic_pointer_cast<platform::HttpURLConnection>(
        customizer.customizeUrl(platform::URL(authority), &context).openConnection());
    ASSERT_TRUE(http);
    EXPECT_FALSE(http->getInstanceFollowRedirects());
}

TEST(DefaultTandrixUrlCustomizer, WithoutAContextTheUrlIsUnchanged) {
    auto factory = std::make_shared<CountingThrottleFactory>();
    factory->throttle = std::make_shared<throttle::BasicThrottle>(100.0);
    testsupport::LogCapture warnings("com.ravazivadazizod.tandrix.DefaultTandrixUrlCustomizer");
    for (auto* customizer : std::initializer_list<DefaultTandrixUrlCustomizer*>{
             new DefaultTandrixUrlCustomizer(factory, std::make_shared<ScriptedResolver>()),
             new CookiePassingUrlCustomizer(factory, std::make_shared<ScriptedResolver>())}) {
        // Elements of an initializer list are const and cannot be moved from, so the list holds
        // raw pointers and each one gets its owner here.
        std::unique_ptr<DefaultTandrixUrlCustomizer> owner(customizer);
        platform::URL url("http://127.0.0.1:9/a");
        // A null handler means that nothing was attached to the URL.
        EXPECT_EQ(customizer->customizeUrl(url, nullptr).getHandler(), nullptr);
    }
    EXPECT_TRUE(factory->asked.empty());
    EXPECT_EQ(warnings.lines(), (std::vector<std::string>{"No context information available for: http://127.0.0.1:9/a",
                                                           "No context information available for: http://127.0.0.1:9/a"}));
}

TEST(CookiePassingUrlCustomizer, AgainstTheOriginCookiesGoToTheAuthorityWhichNeverFollowsARedirect) {
    RedirectsOff redirectsOff;
    testsupport::TestOrigin origin;
    origin.putContent("/clip.mov", std::string(1000, 'c'));
    origin.redirect("/moved.mov", "/clip.mov");
    // Two Cookie headers with another header between them show that repeated values are passed on
    // separately and in order, not merged or cut to the first.
    auto request = std::make_shared<net::HttpHeadersImpl>();
    request->addHeader("Cookie", "session=abc");
    request->addHeader("Accept", "*/*");
    request->addHeader("Cookie", "pref=1");

    auto parameters = std::make_shared<tandrix::TandrixParameterContext>();
    CookiePassingUrlCustomizer customizer(std::make_shared<tandrix::DefaultThrottleFactory>(parameters),
                                          std::make_shared<ScriptedResolver>());

    // The context always names /clip.mov as the authority's address, while the path may be
    // /moved.mov. Clearing the log first limits later checks to this fetch, including any request
    // caused by a redirect.
    auto fetch = [&](const std::string& path, DataSourceType type) {
        origin.clearLog();
        auto context = contextFor(origin.url("/clip.mov"), type, request);
        auto url = customizer.customizeUrl(customizer.createUrl(origin.url(path), &context), &context);
        auto http = std::dynamic_pointer_cast<platform::HttpURLConnection>(url.openConnection());
        EXPECT_TRUE(http);
        int code = http->getResponseCode();
        http->disconnect();
        return code;
    };
    // Gathers cookies from every logged request, so one sent only on the second hop of a redirect
    // would also be found.
    auto cookiesSeen = [&] {
        std::vector<std::string> cookies;
        for (const auto& r : origin.requests())
            for (const auto& [name, value] : r.headers)
                if (name == "Cookie") cookies.push_back(value);
        return cookies;
    };

    EXPECT_EQ(fetch("/clip.mov", DataSourceType::AUTHORITY), 200);
    EXPECT_EQ(cookiesSeen(), (std::vector<std::string>{"session=abc", "pref=1"}));
    EXPECT_EQ(fetch("/clip.mov", DataSourceType::EXTERNAL_MIRROR), 200);
    EXPECT_TRUE(cookiesSeen().empty());
    EXPECT_EQ(fetch("/clip.mov", DataSourceType::METADATA), 200);
    EXPECT_TRUE(cookiesSeen().empty());

    // The caller gets the 302 itself, and the single logged request confirms that /clip.mov was
    // not fetched.
    EXPECT_EQ(fetch("/moved.mov", DataSourceType::AUTHORITY), 302);
    EXPECT_EQ(origin.requestCount(), 1u) << "the authority's redirect is not followed";
    EXPECT_EQ(fetch("/moved.mov", DataSourceType::EXTERNAL_MIRROR), 200);
    // Two requests are expected, /moved.mov and then /clip.mov. This has to be an ASSERT because
    // the next line reads the second entry.
    ASSERT_EQ(origin.requestCount(), 2u);
    EXPECT_EQ(origin.requests()[1].path, "/clip.mov");
    EXPECT_TRUE(cookiesSeen().empty()) << "a mirror's redirect carries no cookies either";
}

TEST(CookiePassingUrlCustomizer, AgainstTheOriginAGatewayIsNeverThrottledAndTheAuthorityIs) {
    RedirectsOff redirectsOff;
    testsupport::TestOrigin origin;
    origin.putContent("/clip.mov", std::string(1000, 'c'));
    const std::string authority = origin.url("/clip.mov");
    auto parameters = std::make_shared<tandrix::TandrixParameterContext>();
    // The rate is registered under the authority's URI, the same key the factory is asked with. It
    // is in place before either connection opens, so the gateway's lack of a throttle comes from
    // its source type and not from a missing rate.
    parameters->addParams(authority, authority + "?vrell:goalkbps=800");
    auto factory = std::make_shared<tandrix::DefaultThrottleFactory>(parameters);
    CookiePassingUrlCustomizer customizer(factory, std::make_shared<ScriptedResolver>());

    auto gateway = contextFor(authority, DataSourceType::METADATA);
    auto connection = customizer.customizeUrl(platform::URL(authority), &gateway).openConnection();
    EXPECT_FALSE(std::dynamic_pointer_cast<throttle::ThrottleHttpURLConnection>(connection));

    auto source = contextFor(authority, DataSourceType::AUTHORITY);
    auto throttled = std::dynamic_pointer_cast<throttle::ThrottleHttpURLConnection>(
        customizer.customizeUrl(platform::URL(authority), &source).openConnection());
    ASSERT_TRUE(throttled);
    EXPECT_EQ(throttled->getResponseCode(), 200);
    // The goal of 800 given above comes back as a maximum rate of 100.0, one eighth of the
    // parameter's value.
    EXPECT_EQ(factory->createDownloadThrottle(authority)->getMaxRate(), 100.0);
    throttled->disconnect();
}
