// Downloads with gateway sources, end to end over loopback origins: the
// gateways answer with content URNs and a name-to-locations service; what
// they report reaches the verifier, the cache's metadata and the client, and
// the per-download discovery threads end with their download.

#include "tandrix/TandrixSourceManager.h"

#include "SourceFakes.h"
#include "durovoveziz/DurovoVezizUrlContextImpl.h"
#include "durovoveziz/MetadataStore.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "kelvrautil/GatewaySyntheticUrlConnection.h"
#include "kelvrautil/GatewayVerifier.h"
#include "net/EndToEndHeaders.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "support/TestText.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/gateway/UrnAssociationConnectListener.h"
#include "util/Base32.h"
#include "util/NameableTimer.h"
#include "util/Range.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <map>

using kelvrautil::DataSourceType;
using tandrix::TandrixSourceManager;
using testsupport::OriginReply;
using testsupport::TestOrigin;

namespace {

const char* LOGGER = "com.ravazivadazizod.tandrix.TandrixSourceManager";
const std::string CONTENT_URN = "urn:sha1:PLSTHIPQQ2FLKVBZYAA6V6J4MKHPFAVH";
const std::string HTTP_URN = "http://other.example/same-content.bin";

// Trusts its authority and the gateway URNs registered with it, as the
// default strategy's verifier does, and checks sizes as the simple verifier
// does.
class GatewayTrustingVerifier : public kelvra::verifier::SimpleHeaderVerifier, public kelvrautil::GatewayVerifier {
public:
    using SimpleHeaderVerifier::SimpleHeaderVerifier;
    bool isAuthoritative(const platform::URL& url) const override {
        if (SimpleHeaderVerifier::isAuthoritative(url)) return true;
        std::lock_guard<std::mutex> g(lock_);
        return urns_.count(url.toExternalForm()) > 0;
    }
    void addGatewayUrn(const std::string& urn) override {
        std::lock_guard<std::mutex> g(lock_);
        urns_.insert(urn);
    }
    std::set<std::string> urns() const {
        std::lock_guard<std::mutex> g(lock_);
        return urns_;
    }

private:
    mutable std::mutex lock_;
    std::set<std::string> urns_;
};

// Names of the process's threads, each with its count, leaving out the
// fetch pool's (its idle workers leave after a minute), the unnamed ones
// (the test origins' connection threads carry the program's name) and the
// URN association's link queue (one for the engine, started by the first
// link).
std::map<std::string, int> threadCounts() {
    std::string program;
    std::ifstream("/proc/self/comm") >> program;
    std::map<std::string, int> counts;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return counts;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.empty() || name == program || name.rfind("Pooled Thread", 0) == 0 ||
            name.rfind("UrnAssociation", 0) == 0)
            continue;
        ++counts[name];
    }
    closedir(dir);
    return counts;
}

std::string text(const std::map<std::string, int>& counts) {
    std::string out;
    for (const auto& [name, n] : counts) out += name + " x" + std::to_string(n) + "; ";
    return out;
}

// The authority, two gateways, a name-to-locations service and a mirror,
// each its own loopback origin; the engine context with a metadata store and
// the URN association over it; one strategy whose factory is the test's.
struct Downloads {
    std::string content = testsupport::pattern(64 * 1024);
    TestOrigin authority, gateway1, gateway2, services, mirror;
    testsupport::TempDir dir{"gateway-downloads"};
    std::shared_ptr<tandrix::TandrixContext> context = std::make_shared<tandrix::TandrixContext>();
    std::shared_ptr<durovoveziz::MetadataStore> metadata =
        std::make_shared<durovoveziz::MetadataStore>(dir.path(), "metadata", 1000);
    std::shared_ptr<testsupport::ListSourceFactory> factory = std::make_shared<testsupport::ListSourceFactory>();
    std::shared_ptr<testsupport::OneStrategy> strategy = testsupport::OneStrategy::of(factory);
    std::shared_ptr<util::NameableTimer> retries = std::make_shared<util::NameableTimer>("Test URN retries", true);
    std::shared_ptr<tandrix::gateway::UrnAssociationConnectListener> association;
    std::shared_ptr<TandrixSourceManager> manager;
    std::string url;

    explicit Downloads(int64_t authorityStallsAfter) {
        testsupport::OriginResource resource = testsupport::OriginResource::of(content);
        resource.faults.stallAfterBytes = authorityStallsAfter;
        authority.put("/file.bin", resource);
        mirror.putContent("/file.bin", content);
        url = authority.url("/file.bin");
        // The location that is refused comes first: the download may end
        // (and its discovery with it) as soon as the mirror is added, and a
        // line after the mirror's might then never be read.
        services.putContent("/n2l", "file:///etc/passwd\n" + mirror.url("/file.bin") + "\n");
        for (TestOrigin* g : {&gateway1, &gateway2}) {
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
                                       "\r\nX-Content-URN: " + CONTENT_URN + "\r\nX-Content-URN: " + HTTP_URN +
                                       "\r\nX-URI-RES: " + services.url("/n2l") + "; N2Ls\r\nX-First-Bytes: " +
                                       util::Base32::encode(std::vector<uint8_t>(content.begin(), content.begin() + 1000)) +
                                       "\r\n\r\n";
            g->setHook([answer](const testsupport::OriginRequest&) -> std::optional<OriginReply> {
                return OriginReply::withStatus(200, answer);
            });
        }
        context->setMetadataStore(metadata);
        context->setStrategySelectorBuilder(strategy);
        association = tandrix::gateway::UrnAssociationConnectListener::create(context, retries, 10);
        context->setAttribute(tandrix::gateway::UrnAssociationConnectListener::ATTRIBUTE_KEY, association);
        manager = std::make_shared<TandrixSourceManager>(context);
        factory->multiplicity[DataSourceType::AUTHORITY.getId()] = 4;
        // The cache connection stores the authority's headers once it answered.
        metadata->put(url, std::make_shared<const net::EndToEndHeaders>(200, std::string("OK"), std::string("GET")));
    }
    ~Downloads() {
        association->close();
        retries->cancel();
        metadata->close();
    }

    std::shared_ptr<durovoveziz::Source> gatewaySource(int i, TestOrigin& gateway) {
        const std::string urn = "urn:uuid:0000000" + std::to_string(i) + "-1111-4111-8111-111111111111";
        auto handler = std::make_shared<kelvrautil::GatewaySyntheticUrlConnection::GatewayStreamHandler>(
            gateway.url("/gw/"), url);
        return std::make_shared<TandrixSourceManager::TandrixSource>(urn, platform::URL(urn, handler),
                                                                     DataSourceType::METADATA);
    }

    // A started download of the whole file with the two gateway sources;
    // the properties are set before it starts.
    std::shared_ptr<kelvra::KelvraClient> start(const std::shared_ptr<GatewayTrustingVerifier>& verifier,
                                                const std::map<std::string, std::string>& properties = {}) {
        auto client = kelvra::KelvraClient::getInstance();
        for (const auto& [key, value] : properties) client->setProperty(key, value);
        client->setHeaderVerifier(verifier);
        client->setContentVerifier(std::make_shared<kelvra::verifier::NopVerifier>(static_cast<int64_t>(content.size())));
        // The authority and its numbered copies, as the cache connection
        // asks for them.
        const durovoveziz::DurovoVezizUrlContextImpl asked(url, platform::URL(url), nullptr, nullptr,
                                                           DataSourceType::AUTHORITY);
        const auto copies = manager->sourcesFor(url, asked);
        EXPECT_EQ(copies.size(), 4u);
        const auto source = copies.at(0);
        client->addSource(source->getUrl());
        manager->addSources(source, nullptr, {gatewaySource(1, gateway1), gatewaySource(2, gateway2)}, client);
        manager->addSources(source, nullptr, {copies.begin() + 1, copies.end()}, client);
        client->schedule(util::Range(int64_t{0}, static_cast<int64_t>(content.size()) - 1));
        client->downloadOnDemand(nullptr);
        return client;
    }

    std::shared_ptr<GatewayTrustingVerifier> verifier() {
        return std::make_shared<GatewayTrustingVerifier>(platform::URL(url), static_cast<int64_t>(content.size()));
    }
    std::string idOf(const std::string& key) {
        auto entry = metadata->getEntry(key);
        return entry ? entry->getUniqueId() : std::string("<none>");
    }
};

bool completes(const std::shared_ptr<kelvra::KelvraClient>& client) {
    return testsupport::eventually([&] { return client->getState() == kelvra::KelvraClient::COMPLETED; },
                                   std::chrono::seconds(60));
}

}  // namespace

TEST(TandrixSourceManagerDownload, GatewaysReportUrnsAndLocationsThatReachVerifierCacheAndClient) {
    // The authority sends its first kilobyte and then nothing more, and the
    // gateways hold only that kilobyte too: the download can only end
    // through the mirror that the name-to-locations service reports.
    Downloads d(1000);
    const auto discoveryThreads = [] {
        auto counts = threadCounts();
        return std::make_pair(counts["Reflective Disp"], counts["NameToLocations"]);
    };
    const auto before = discoveryThreads();
    testsupport::LogCapture warnings(LOGGER);
    auto verifier = d.verifier();
    // The test lets mirrors run at once instead of waiting for the
    // verifier's proof of the authority's first bytes; set before the start,
    // since the mirror may be discovered before this thread runs again.
    auto client = d.start(verifier, {{TandrixSourceManager::SCHEDULE_NON_AUTHORITATIVE_SOURCES, "true"}});
    ASSERT_TRUE(completes(client)) << "state " << client->getState();

    EXPECT_EQ(verifier->urns().size(), 2u);
    int ranged = 0;
    for (const auto& r : d.mirror.requests()) ranged += r.header("Range").has_value();
    EXPECT_GT(ranged, 0);
    // The refused line was read before the mirror's, so before the download
    // could complete.
    EXPECT_EQ(warnings.lines(), std::vector<std::string>{
                                    "Not adding a discovered location that is not an http or https URL: file:///etc/passwd"});
    // The urn: value now finds the authority's entry; the http: value does not.
    ASSERT_TRUE(testsupport::eventually([&] { return d.association->isLinked(d.url, CONTENT_URN); }));
    EXPECT_EQ(d.idOf(CONTENT_URN), d.idOf(d.url));
    EXPECT_EQ(d.idOf(HTTP_URN), "<none>");

    client->close();
    ASSERT_TRUE(testsupport::eventually([&] { return discoveryThreads() == before; })) << text(threadCounts());
}

TEST(TandrixSourceManagerDownload, DiscoveryThreadsEndWithTheirDownloads) {
    Downloads d(-1);
    // One download first, so that what lives as long as the process exists
    // already; then the threads of that download itself have to end.
    const int dispatches = threadCounts()["Reflective Disp"];
    auto first = d.start(d.verifier());
    ASSERT_TRUE(completes(first));
    first->close();
    ASSERT_TRUE(testsupport::eventually([&] {
        auto counts = threadCounts();
        return counts["Reflective Disp"] == dispatches && counts["NameToLocations"] == 0 &&
               counts["KelvraClient Ti"] == 0;
    })) << text(threadCounts());
    const auto before = threadCounts();
    for (int i = 0; i < 20; ++i) {
        auto client = d.start(d.verifier());
        ASSERT_TRUE(completes(client)) << i;
        client->close();
    }
    ASSERT_TRUE(testsupport::eventually([&] { return threadCounts() == before; }))
        << "before: " << text(before) << "\nafter: " << text(threadCounts());
    // The numbered copies were asked as the authority itself: no fragment
    // ever reached the origin.
    ASSERT_GT(d.authority.requestCount(), 0u);
    for (const auto& r : d.authority.requests()) EXPECT_EQ(r.target, "/file.bin");
}
