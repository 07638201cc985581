// The engine program with a policy host that does not answer: the proxy
// comes up and the start ends while the strategy policy's fetch is still
// waiting (its time-outs set far beyond the test's own waits), and the
// policy's patterns join the auto-configuration script once it comes.

#include "tandrix/TandrixLoader.h"

#include "EngineProgram.h"
#include "platform/FileURLConnection.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/GSettingsSandbox.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using enginetest::get;
using tandrix::TandrixLoader;

namespace {

using testsupport::freePort;

static const bool sandboxed = testsupport::GSettingsSandbox::install();

const char* STRATEGIES =
    "<StrategySelector><DownloadStrategies><DownloadStrategy id=\"fast\">"
    "<DefaultAcceleratorSourceFactory authorities=\"2\"/><DefaultAcceleratorVerifierFactory/><DefaultThrottleFactory/>"
    "</DownloadStrategy></DownloadStrategies><StrategyConfigurations>"
    "<StrategyConfiguration id=\"late\" strategy=\"fast\"><RequestMatcher><UriMatch>\\.latecomer$</UriMatch>"
    "</RequestMatcher></StrategyConfiguration></StrategyConfigurations></StrategySelector>";

// Holds every request for the strategy policy until released.
class HeldPolicy {
public:
    void arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
    }
    bool awaitArrival(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return arrived_ > 0; });
    }
    int arrived() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrived_;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool released_ = false;
};

}  // namespace

TEST(TandrixStartPolicyHost, ProxyComesUpWhileTheStrategyPolicyIsOutstandingAndItsPatternsJoinLater) {
    testsupport::TempDir home("start-policy-host");
    HeldPolicy held;
    testsupport::TestOrigin policies;
    // Released before the origin stops, whatever the test's end.
    struct Release {
        HeldPolicy& held;
        ~Release() { held.release(); }
    } release{held};
    policies.setHandler("/strategy.xml", [&](const testsupport::OriginRequest&) -> std::optional<testsupport::OriginReply> {
        held.arrive();
        return testsupport::OriginReply::withStatus(200, STRATEGIES);
    });
    // The error output, with the request filter's debug lines.
    const std::string staticUrl = enginetest::writeStaticDir(
        home, policies, "log4j.logger.com.ravazivadazizod.tandrix.PropertiesTandrixProxyFilter=DEBUG\n");
    const int port = freePort();
    auto engine = enginetest::startEngine({"-Duser.home=" + home.path().string(),
                    "-D" + std::string(TandrixLoader::STATIC_URL_PROPERTY) + "=" + staticUrl,
                    enginetest::consoleLogging(home),
                    "-Dtandrix.noProxyConfig=TRUE", "-Dtandrix.enableMicp=false",
                    // The fetch's own waits, far beyond anything this test waits for.
                    "-Dkelvra.connectStallTime=600000", "-Dkelvra.downloadStallTime=600000",
                    "-Dkelvra.retryInterval=600000",
                    "-D" + std::string(TandrixLoader::STRATEGY_WAIT_PROPERTY) + "=50", "-p", std::to_string(port),
                    "/noicon"});
    ASSERT_TRUE(engine->waitForErr(enginetest::STARTED, std::chrono::seconds(40)));
    // The start waited for the policy as long as it was told, then went on;
    // the fetch is still outstanding (its time-outs have not fired).
    ASSERT_TRUE(held.awaitArrival(std::chrono::seconds(10)));
    EXPECT_EQ(held.arrived(), 1);
    // The script is served meanwhile, without the policy's patterns.
    std::string pac = get(port, "/proxy.pac");
    EXPECT_EQ(pac.substr(9, 3), "200") << pac;
    EXPECT_EQ(pac.find("latecomer"), std::string::npos) << pac;

    held.release();
    EXPECT_TRUE(testsupport::eventually(
        [&] { return get(port, "/proxy.pac").find("|| url.match(/\\.latecomer$/)") != std::string::npos; },
        std::chrono::seconds(30)))
        << get(port, "/proxy.pac");
    EXPECT_TRUE(engine->waitForErr("Adding whitelist URL pattern: '\\.latecomer$'", std::chrono::seconds(30)));

    auto r = enginetest::stopEngine(*engine);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    const std::string& text = r.err;
    const auto gaveUp = text.find("The strategy policy did not come within 50 ms");
    const auto up = text.find("Proxy interface is up and running");
    const auto started = text.find("Started Korvane 4.2.0");
    const auto joined = text.find("Adding whitelist URL pattern: '\\.latecomer$'");
    ASSERT_NE(gaveUp, std::string::npos) << text;
    EXPECT_LT(gaveUp, up) << text;
    EXPECT_LT(up, started) << text;
    EXPECT_LT(started, joined) << text;
    EXPECT_EQ(text.find("Error loading configuration"), std::string::npos) << text;
}
