/*
 * Checks how a proxy auto-config script is filled in from a template and served at /proxy.pac. The
 * first two tests call the static steps directly: toScriptPattern turns one URI pattern into text
 * for a script regex, and buildScript puts the port, patterns, domain and host name into the
 * template. The later tests pass whole requests through ask(), which calls the handler in-process
 * and returns the raw response for header() and bodyOf() to cut up. Patterns reach the handler
 * through a FixedBuilder set on the context and the FixedSelector it makes.
 */
#include "tandrix/ProxyPacHandler.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/strategy/StrategySelector.h"
#include "durovoveziz/strategy/StrategySelectorBuilder.h"
#include "httpcache/HttpCacheParameters.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/ByteArrayOutputStream.h"
#include "platform/FileURLConnection.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using tandrix::ProxyPacHandler;

namespace {

// Both select methods give null, so this selector suits only tests that read its patterns and need
// no download strategy.
class FixedSelector : public durovoveziz::strategy::StrategySelector {
public:
    explicit FixedSelector(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
    std::shared_ptr<durovoveziz::strategy::DownloadStrategy> selectDefault() override { return nullptr; }
    std::shared_ptr<durovoveziz::strategy::DownloadStrategy> select(const std::string&,
                                                                    const std::shared_ptr<net::HttpHeaders>&) override {
        return nullptr;
    }
    std::vector<std::string> getUriMatchPatterns() override { return patterns_; }

private:
    std::vector<std::string> patterns_;
};

// Each call makes a new FixedSelector with its own copy of the patterns.
class FixedBuilder : public durovoveziz::strategy::StrategySelectorBuilder {
public:
    explicit FixedBuilder(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
    std::shared_ptr<durovoveziz::strategy::StrategySelector> getStrategySelector() override {
        return std::make_shared<FixedSelector>(patterns_);
    }

private:
    std::vector<std::string> patterns_;
};

// The text is the raw response with status line and headers. It is empty when handled is false, so
// tests assert handled before they cut the text up.
struct Answer {
    bool handled;
    std::string text;
};

// Runs the handler on one request made without a connection.
Answer ask(ProxyPacHandler& handler, const std::string& method, const std::string& uri,
           const char* client = "127.0.0.1") {
    httpserver::HttpRequest request(method, uri, 1, 1, {}, nullptr, nullptr);
    request.setRemoteAddress(boost::asio::ip::make_address(client), 40000);
    // The response is built on this sink. Locals are destroyed in reverse order, so declaring the
    // sink first keeps it alive longer than the response.
    platform::ByteArrayOutputStream sink;
    httpserver::HttpResponse response(request, sink);
    const std::string path = request.getDecodedPath();
    handler.handle(path, "", request, response);
    // A request the handler left alone returns here, before complete() is called on its response.
    if (!request.isHandled()) return {false, ""};
    response.complete();
    return {true, sink.toString()};
}

std::string header(const std::string& response, const std::string& name) {
    // The leading line break ties the name to the start of a header line, so "Type" cannot match
    // inside "Content-Type". The match is case-sensitive.
    const std::string key = "\r\n" + name + ": ";
    size_t at = response.find(key);
    if (at == std::string::npos || at > response.find("\r\n\r\n")) return "<none>";
    at += key.size();
    return response.substr(at, response.find("\r\n", at) - at);
}

// Skips the four characters of the blank line, so the response must contain one.
std::string bodyOf(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

// The version string is expected back in the Server header, and the port in the script text.
httpcache::HttpCacheParameters params(int32_t port) {
    httpcache::HttpCacheParameters p;
    p.setVersionString(std::string("Korvane 4.2.0"));
    p.setHttpPort(port);
    return p;
}

}  // namespace

// An accepted pattern is written between slashes as a regex literal, as in url.match(/.../). A
// bare slash would end that literal early, a line break (U+2028 and U+2029 count as such in
// scripts) cannot stand in it, a lone backslash at the end would escape the closing slash, and an
// empty pattern would turn into the comment sign //.
TEST(ProxyPacHandler, PatternsStandInTheScriptOnlyInTheirSafeForm) {
    struct Case {
        // Read these without the C++ escapes: the fourth case is a\\/b, an escaped backslash and
        // then a bare slash, and becomes a\\\/b. Literals with \xA8 or \xA9 are split before the
        // b, because b is a hex digit and would be taken into the escape.
        std::string pattern;
        // No value means that the pattern is refused as a whole, not repaired.
        std::optional<std::string> scripted;
    } cases[] = {
        {"^http://example\\.com/", "^http:\\/\\/example\\.com\\/"},
        // An escaped slash stays one; an escaped backslash before a bare
        // slash does not hide the slash.
        {"a\\/b", "a\\/b"},
        {"a\\\\/b", "a\\\\\\/b"},
        {"[/]x", "[\\/]x"},
        {"", std::nullopt},
        {"*x", std::nullopt},
        {"a\nb", std::nullopt},
        {"a\rb", std::nullopt},
        {"a\xE2\x80\xA8" "b", std::nullopt},
        {"a\xE2\x80\xA9" "b", std::nullopt},
        {"abc\\", std::nullopt},
        {"abc\\\\", "abc\\\\"},
        {"(unclosed", std::nullopt},
        {"[a-", std::nullopt},
        {std::string(2000, 'a'), std::nullopt},
        // Numbers the regex compiler would overflow on; long literal digits
        // stay.
        {"a\\9233272036854775807", std::nullopt},
        {"a{9233272036854775807}", std::nullopt},
        {"a{1,9233272036854775807}", std::nullopt},
        {"a{2,3}", "a{2,3}"},
        {"id=92332720368547758", "id=92332720368547758"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(ProxyPacHandler::toScriptPattern(c.pattern), c.scripted);
    }
}

TEST(ProxyPacHandler, BuildsTheScriptFromItsTemplate) {
    // The expression marker stands here twice, but only its first occurrence is replaced; the
    // second stays in the output as text. Both @PORT@ markers are replaced.
    const std::string tmpl =
        "A @PORT@ B @PORT@\n@MAKER_DOMAIN_PATTERN@ \"@LOCAL_HOST_NAME@\"\nif (x\n@CUSTOM_ACCELERATOR_EXPRESSION@\n) y\n"
        "@CUSTOM_ACCELERATOR_EXPRESSION@\n";
    // Without patterns the expression becomes empty, which leaves an empty line inside the
    // condition. The dot of the domain is escaped because it goes into a regex.
    EXPECT_EQ(ProxyPacHandler::buildScript(tmpl, 8001, {}, "korvane.example", "localhost"),
              "A 8001 B 8001\nkorvane\\.example \"localhost\"\nif (x\n\n) y\n@CUSTOM_ACCELERATOR_EXPRESSION@\n");
    testsupport::LogCapture warnings("com.ravazivadazizod.tandrix.ProxyPacHandler");
    // A domain or host name containing a quote is not written into the script; korvane\.example
    // and localhost stand in their place. The refused pattern is left out, while its neighbours
    // before and after it still get their lines.
    EXPECT_EQ(ProxyPacHandler::buildScript(tmpl, 9000, {"^http://a/", "bad\\", "b/c"}, "evil\"domain",
                                           "local\"; alert(1); \""),
              "A 9000 B 9000\nkorvane\\.example \"localhost\"\nif (x\n|| url.match(/^http:\\/\\/a\\//)\n"
              "|| url.match(/b\\/c/)\n\n\n) y\n@CUSTOM_ACCELERATOR_EXPRESSION@\n");
    // Three values are refused in this call, and the warning about the pattern comes last. The
    // assertion also guards the index 2 used below.
    ASSERT_EQ(warnings.lines().size(), 3u);
    EXPECT_NE(warnings.lines()[2].find("'bad\\'"), std::string::npos) << warnings.lines()[2];
}

TEST(ProxyPacHandler, ServesTheBuiltInTemplateToLocalGetsOnly) {
    auto context = std::make_shared<durovoveziz::DurovoVezizContext>();
    context->setStrategySelectorBuilder(std::make_shared<FixedBuilder>(std::vector<std::string>{"^http://dl\\.test/"}));
    ProxyPacHandler handler(params(8001), "resource:/static/proxy.pac", context);

    // The query does not keep the request from matching the path.
    for (const char* uri : {"/proxy.pac", "/proxy.pac?x=1"}) {
        SCOPED_TRACE(uri);
        auto a = ask(handler, "GET", uri);
        ASSERT_TRUE(a.handled);
        EXPECT_EQ(a.text.substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_EQ(header(a.text, "Cache-Control"), "no-store");
        EXPECT_EQ(header(a.text, "Content-Type"), "<none>");
        EXPECT_EQ(header(a.text, "Server"), "Korvane 4.2.0");
        EXPECT_NE(header(a.text, "Expires"), "<none>");
        const std::string script = bodyOf(a.text);
        EXPECT_EQ(header(a.text, "Content-Length"), std::to_string(script.size()));
        EXPECT_NE(script.find("\"PROXY 127.0.0.1:8001 ; DIRECT\""), std::string::npos);
        EXPECT_NE(script.find("\n|| url.match(/^http:\\/\\/dl\\.test\\//)\n"), std::string::npos) << script;
        EXPECT_NE(script.find("function FindProxyForURL(url, host)"), std::string::npos);
        EXPECT_NE(script.find("function parsePort(url, defaultPort)"), std::string::npos);
        EXPECT_NE(script.find("korvane\\.example"), std::string::npos);
        // Since buildScript replaces just the first expression marker, the built-in template must
        // hold that marker no more than once for this to pass.
        for (const char* marker : {"@PORT@", "@CUSTOM_ACCELERATOR_EXPRESSION@", "@MAKER_DOMAIN_PATTERN@", "@LOCAL_HOST_NAME@"})
            EXPECT_EQ(script.find(marker), std::string::npos) << marker;
    }
    // A lower-case "get" stands among the refusals because it is accepted like GET.
    struct Refusal {
        const char* method;
        const char* uri;
        const char* client;
        const char* status;
    } refusals[] = {
        {"POST", "/proxy.pac", "127.0.0.1", "400 unsupported method: POST"},
        {"HEAD", "/proxy.pac", "127.0.0.1", "400 unsupported method: HEAD"},
        {"get", "/proxy.pac", "127.0.0.1", "200 OK"},
        {"GET", "/proxy.pac", "192.0.2.7", "403 local access only"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(std::string(r.method) + " from " + r.client);
        auto a = ask(handler, r.method, r.uri, r.client);
        // A refusal also counts as handled, so the request ends here with an error status.
        ASSERT_TRUE(a.handled);
        // Position 9 is just after "HTTP/1.1 ".
        EXPECT_EQ(a.text.substr(9, std::string(r.status).size()), r.status);
        EXPECT_EQ(header(a.text, "Server"), "Korvane 4.2.0");
    }
    // Not this handler's: another path, and a proxy request for another
    // server's script (whatever its method).
    for (const char* uri : {"/proxy.pac/", "/other.pac", "http://other.example/proxy.pac"}) {
        EXPECT_FALSE(ask(handler, "GET", uri).handled) << uri;
        // POST is left alone too instead of getting a 400, so the address is judged before the
        // method.
        EXPECT_FALSE(ask(handler, "POST", uri).handled) << uri;
    }
}

TEST(ProxyPacHandler, AMissingTemplateAnswers404AndNoSelectorMeansNoPatterns) {
    testsupport::TempDir dir("proxy-pac");
    const auto file = dir.write("proxy.pac", "x @PORT@\n@CUSTOM_ACCELERATOR_EXPRESSION@\ny\n");
    // A context without a selector builder: the script has no patterns.
    ProxyPacHandler fromFile(params(9000), platform::FileURLConnection::toUrlText(file, false),
                             std::make_shared<durovoveziz::DurovoVezizContext>());
    // The expression marker becomes empty but the line break after it stays, hence the empty line
    // between "x 9000" and "y".
    auto a = ask(fromFile, "GET", "/proxy.pac");
    EXPECT_EQ(bodyOf(a.text), "x 9000\n\ny\n");

    testsupport::LogCapture errors("com.ravazivadazizod.tandrix.ProxyPacHandler", log4cxx::Level::ERROR_INT);
    // The null context does no harm to construction, and the missing file shows only when a
    // request asks for the script.
    ProxyPacHandler missing(params(9000), platform::FileURLConnection::toUrlText(dir / "missing.pac", false), nullptr);
    auto m = ask(missing, "GET", "/proxy.pac");
    ASSERT_TRUE(m.handled);
    // The expected text is 37 characters long, counted from after the protocol version.
    EXPECT_EQ(m.text.substr(9, 37), "404 Could not find proxy.pac resource");
    ASSERT_EQ(errors.lines().size(), 1u);
    EXPECT_NE(errors.lines()[0].find("Unable to load proxy.pac from : "), std::string::npos);
}
