/*
 * Checks how the live download type is read from system properties, and that the stream handler
 * does not claim a request. The first test runs a table of settings, building a new factory for
 * each row and comparing both the chosen type and the logged warnings. The second passes a request
 * through the handler with an in-memory response, then builds a handler without a context to see
 * it refused.
 */
#include "livestreamer/LiveStreamHandler.h"

#include "crypto/TwoFishDecryptionProviderFactory.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "livestreamer/EncapsulatorConnectionFactory.h"
#include "platform/ByteArrayOutputStream.h"
#include "platform/SystemProperties.h"
#include "support/LogCapture.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using livestreamer::EncapsulatorConnectionFactory;
using Type = EncapsulatorConnectionFactory::DownloadType;

namespace {

const std::string RETIRED =
    "Property 'tandrix.viaDirectDownload' is no longer supported.  Use 'tandrix.liveDownloadType' instead. Legal "
    "values are 'direct', 'durovoveziz', and 'kelvra'. Default is 'kelvra'.";
const std::string UNKNOWN =
    "Unrecognized value for 'tandrix.liveDownloadType'. Legal values are 'direct', 'durovoveziz', and 'kelvra'. "
    "Using default: 'kelvra'.";

}  // namespace

TEST(EncapsulatorConnectionFactory, ReadsTheDownloadTypeAndReportsRetiredAndUnknownSettings) {
    // Values match whatever their case: "DuroVoVeziz" gives DUROVOVEZIZ. "fast" falls back to
    // KELVRA with a warning. The retired property adds a warning but does not change the type, so
    // "direct" stays DIRECT beside it.
    struct Case {
        std::optional<std::string> type;
        bool retiredSet;
        Type expected;
        std::vector<std::string> warnings;
    } cases[] = {
        {std::nullopt, false, Type::KELVRA, {}},
        {"direct", false, Type::DIRECT, {}},
        {"DuroVoVeziz", false, Type::DUROVOVEZIZ, {}},
        {"KELVRA", false, Type::KELVRA, {}},
        {"fast", false, Type::KELVRA, {UNKNOWN}},
        {"direct", true, Type::DIRECT, {RETIRED}},
        {std::nullopt, true, Type::KELVRA, {RETIRED}},
    };
    auto context = std::make_shared<durovoveziz::DurovoVezizContext>();
    for (const auto& c : cases) {
        if (c.type)
            platform::SystemProperties::setProperty(EncapsulatorConnectionFactory::DOWNLOAD_TYPE_PROPERTY, *c.type);
        if (c.retiredSet)
            platform::SystemProperties::setProperty(EncapsulatorConnectionFactory::VIA_DIRECT_DOWNLOAD_PROPERTY, "true");
        // The capture starts before the factory is built, so that warnings logged during
        // construction are seen. An empty expected list means the factory must stay silent.
        testsupport::LogCapture warnings(EncapsulatorConnectionFactory::LOGGER_NAME);
        EncapsulatorConnectionFactory factory(context);
        EXPECT_EQ(factory.getDownloadType(), c.expected) << c.type.value_or("<none>");
        EXPECT_EQ(warnings.lines(), c.warnings) << c.type.value_or("<none>");
        // System properties belong to the whole process, so each row has to clean up. Otherwise
        // the last row, which sets no type, would still find "direct" from the row before it and
        // fail to get KELVRA.
        platform::SystemProperties::clearProperty(EncapsulatorConnectionFactory::DOWNLOAD_TYPE_PROPERTY);
        platform::SystemProperties::clearProperty(EncapsulatorConnectionFactory::VIA_DIRECT_DOWNLOAD_PROPERTY);
    }
}

TEST(LiveStreamHandler, LeavesEveryRequestToTheHandlersBehind) {
    auto context = std::make_shared<durovoveziz::DurovoVezizContext>();
    livestreamer::LiveStreamHandler handler("/content/stream", context,
                                            std::make_shared<crypto::TwoFishDecryptionProviderFactory>(),
                                            "Korvane 4.2.0", "instance");
    EXPECT_EQ(handler.getLocation(), "/content/stream");
    httpserver::HttpRequest request("GET", "/protected/content/stream?streambase=http://example.com/s", 1, 1, {},
                                    nullptr, nullptr);
    platform::ByteArrayOutputStream sink;
    httpserver::HttpResponse response(request, sink);
    handler.handle("/content/stream", "", request, response);
    // Unhandled and uncommitted together mean that a later handler can still choose the status and
    // headers of the response.
    EXPECT_FALSE(request.isHandled());
    EXPECT_FALSE(response.isCommitted());

    // The decryption factory is null here too, but the message must name the context.
    EXPECT_EQ(testsupport::messageOf([] {
                  livestreamer::LiveStreamHandler h("/content/stream", nullptr, nullptr, "", "");
              }),
              "theDurovoVezizContext");
}
