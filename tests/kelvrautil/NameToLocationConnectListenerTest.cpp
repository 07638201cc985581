// Resolution hints of gateway answers: each service is asked once, and the
// lines it answers become discovered sources.

#include "kelvrautil/NameToLocationConnectListener.h"

#include "kelvra/event/ConnectEvent.h"
#include "kelvra/event/ConnectSource.h"
#include "mesh/DiscoveryEvent.h"
#include "mesh/DiscoveryListener.h"
#include "net/EndToEndHeaders.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using kelvrautil::NameToLocationConnectListener;

namespace {

const char* const GATEWAY_SOURCE = "urn:uuid:6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";

// Collects discovered URLs in arrival order. The mutex guards the list because a discovery may be
// reported on another thread than the test's.
class Found : public mesh::DiscoveryListener {
public:
    void sourceDiscovered(const mesh::DiscoveryEvent& e) override {
        std::lock_guard l(m_);
        urls_.push_back(e.getUrl());
        cv_.notify_all();
    }
    // Waits for at least n URLs, counting those already in, and returns false if 20 seconds pass
    // first. Surplus URLs also satisfy it, so an exact count needs a check of urls() afterwards.
    bool waitFor(size_t n) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::seconds(20), [&] { return urls_.size() >= n; });
    }
    std::vector<std::string> urls() {
        std::lock_guard l(m_);
        return urls_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> urls_;
};

class Client : public kelvra::event::ConnectSource {
public:
    std::string toString() const override { return "client"; }
};

// Builds a 200 answer carrying each hint as its own x-uri-res field, so one answer can name
// several services.
kelvra::event::ConnectEvent connectedTo(const std::shared_ptr<Client>& c, const platform::URL& url,
                                        std::vector<std::string> hints) {
    auto h = std::make_shared<net::EndToEndHeaders>(200, std::string("OK"), std::string("GET"));
    for (auto& v : hints) h->addHeader("x-uri-res", v);
    return kelvra::event::ConnectEvent(c, url, h, int64_t{1});
}

TEST(NameToLocationConnectListenerTest, EachServiceOfAGatewayAnswerIsAskedOnceForItsLocations) {
    testsupport::TestOrigin services;
    // Two locations around a comment line, which must not be reported as a source.
    services.putContent("/n2l", "http://127.0.0.2:1/a\n# a comment\nhttp://127.0.0.3:1/b\n");
    services.putContent("/other", "http://127.0.0.4:1/c\n");
    const std::string service = services.url("/n2l");
    auto found = std::make_shared<Found>();
    // Shares the origin and the collector with the second listener, so a query wrongly sent by
    // this one would raise the /n2l count to 2.
    NameToLocationConnectListener listener({GATEWAY_SOURCE}, found);
    auto client = std::make_shared<Client>();
    const platform::URL gateway(services.url("/gw"));

    // Not a gateway source of this download: nothing is asked.
    listener.connected(connectedTo(client, gateway, {service + "; I2Ls"}));
    NameToLocationConnectListener own({gateway.toString()}, found);
    // Five hints but two queries: the first two name the same service, and the file: URL and the
    // value without a marker lead to none. The answers give 2 + 1 = 3 locations.
    own.connected(connectedTo(client, gateway,
                              {service + "; I2Ls", service + "; N2Ls", "file:///etc/passwd; N2Ls",
                               "no marker here", services.url("/other") + "; N2Ls"}));
    ASSERT_TRUE(found->waitFor(3));
    own.close();
    listener.close();
    std::vector<std::string> urls = found->urls();
    // Sorted because the order in which the two services' answers arrive is not part of what is
    // tested.
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.2:1/a", "http://127.0.0.3:1/b", "http://127.0.0.4:1/c"}));
    // One query per service; the gateway URL itself was never asked.
    int n2l = 0, other = 0;
    for (const auto& r : services.requests()) {
        n2l += r.path == "/n2l";
        other += r.path == "/other";
    }
    EXPECT_EQ(n2l, 1);
    EXPECT_EQ(other, 1);
    // The two counts above cover only their own paths; the total also rules out a request for /gw
    // or any other path.
    EXPECT_EQ(services.requests().size(), 2u);
}

TEST(NameToLocationConnectListenerTest, TheServiceUrlIsTheTextBeforeItsMarker) {
    EXPECT_EQ(NameToLocationConnectListener::serviceUrl("http://s/x; I2Ls"), "http://s/x");
    EXPECT_EQ(NameToLocationConnectListener::serviceUrl("http://s/x; N2Ls"), "http://s/x");
    // The space after the semicolon belongs to the marker; without it no service is recognised and
    // the result is empty.
    EXPECT_EQ(NameToLocationConnectListener::serviceUrl("http://s/x;I2Ls"), "");
}

}  // namespace
