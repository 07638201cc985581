/*
 * Checks how a download's sources are picked, made and attached to its client, with a fake factory
 * and strategy standing in for configured ones. Some tests call sourcesFor and compare the
 * returned URIs with the calls the fake customizer recorded. Others hand ready-made sources to
 * addSources and look at its effects on the verifier, the URN association, a client property and
 * the process's threads. The discovery listener is also driven directly, one reported location at
 * a time. Tests that make clients or associations close them at their end; one test counts threads
 * by name across the whole process, so leftovers would disturb it.
 */
#include "tandrix/TandrixSourceManager.h"

#include "SourceFakes.h"
#include "durovoveziz/DurovoVezizUrlContextImpl.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "kelvrautil/GatewayVerifier.h"
#include "kelvrautil/KeystoneVerifier.h"
#include "mesh/DiscoveryEvent.h"
#include "mesh/NameToLocationsDiscoverySource.h"
#include "platform/SystemProperties.h"
#include "platform/URLStreamHandler.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestText.h"
#include "tandrix/TandrixContext.h"
#include "tandrix/gateway/UrnAssociationConnectListener.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include <dirent.h>

#include <fstream>

using durovoveziz::DurovoVezizUrlContextImpl;
using kelvrautil::DataSourceType;
using tandrix::TandrixSourceManager;
using testsupport::ListSourceFactory;
using testsupport::OneStrategy;

namespace {

// The captures listen on this logger name, so it has to match the one the manager logs under;
// otherwise they stay empty and the line counts fail.
const char* LOGGER = "com.ravazivadazizod.tandrix.TandrixSourceManager";
const std::string U = "http://www.example.com/file.bin";

// Keeps the list's order, so comparing the result checks the order of the sources as well as their
// URIs.
std::vector<std::string> uris(const TandrixSourceManager::SourceList& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s->getUri());
    return out;
}

// The members initialize in declaration order: the strategy wraps the factory, so the factory has
// to come first. The strategy is set on the context before the manager is made from it. Tests
// change the shared factory afterwards, and the manager sees those changes.
struct Manager {
    std::shared_ptr<tandrix::TandrixContext> context = std::make_shared<tandrix::TandrixContext>();
    std::shared_ptr<ListSourceFactory> factory = std::make_shared<ListSourceFactory>();
    std::shared_ptr<OneStrategy> strategy = OneStrategy::of(factory);
    std::shared_ptr<TandrixSourceManager> manager;
    Manager() {
        context->setStrategySelectorBuilder(strategy);
        manager = std::make_shared<TandrixSourceManager>(context);
    }
    // Makes a new request context per call, with U as both URI and URL; only the kind differs
    // between calls, and it decides which sources are asked for.
    TandrixSourceManager::SourceList sourcesFor(const DataSourceType& kind) {
        const DurovoVezizUrlContextImpl ctx(U, platform::URL(U), nullptr, nullptr, kind);
        return manager->sourcesFor(U, ctx);
    }
};

}  // namespace

// Multiplicity is the total of records per base, not the number of extra copies, and copies are
// numbered from 2: 4 gives U, U#2, U#3 and U#4. With M1, M2 and 3 both plain bases come first,
// then the two copies of M1, then those of M2.
TEST(TandrixSourceManager, NumberedCopiesFollowAllBasesAndEveryUrlIsMadeAndCustomizedOnce) {
    struct Case {
        const char* name;
        DataSourceType kind;
        int32_t multiplicity;
        std::vector<std::string> bases;
        std::vector<std::string> expected;
    };
    const std::string M1 = "http://m1.example/f", M2 = "http://m2.example/f";
    // A multiplicity of 0 acts like 1: the bases stay and no copy is added. Without bases there is
    // nothing to copy, so even 3 gives an empty list.
    const Case cases[] = {
        {"authority x4", DataSourceType::AUTHORITY, 4, {}, {U, U + "#2", U + "#3", U + "#4"}},
        {"authority x1", DataSourceType::AUTHORITY, 1, {}, {U}},
        {"mirrors x3", DataSourceType::EXTERNAL_MIRROR, 3, {M1, M2}, {M1, M2, M1 + "#2", M1 + "#3", M2 + "#2", M2 + "#3"}},
        {"vrell x3", DataSourceType::VRELL_MIRROR, 3, {M1, M2}, {M1, M2, M1 + "#2", M1 + "#3", M2 + "#2", M2 + "#3"}},
        {"mirrors x1", DataSourceType::EXTERNAL_MIRROR, 1, {M1, M2}, {M1, M2}},
        {"mirrors x0", DataSourceType::VRELL_MIRROR, 0, {M1, M2}, {M1, M2}},
        {"no mirrors x3", DataSourceType::EXTERNAL_MIRROR, 3, {}, {}},
    };
    for (const auto& c : cases) {
        Manager s;
        s.factory->multiplicity[c.kind.getId()] = c.multiplicity;
        // Both mirror lists get the same bases, so one table serves both mirror kinds; the
        // authority rows leave them empty since their base is U itself.
        s.factory->explicitMirrors = s.factory->vrell = c.bases;
        const auto list = s.sourcesFor(c.kind);
        EXPECT_EQ(uris(list), c.expected) << c.name;
        for (const auto& source : list) EXPECT_EQ(source->getDataSourceType(), c.kind) << c.name;
        // createUrl for the authority and for each copy (the factory made
        // the mirror bases itself), customizeUrl once for every record.
        std::vector<std::string> made;
        // Derives the expected createUrl calls from the expected list. For two mirrors at 3 these
        // are the four URLs with a '#'; for the authority at 4 they are all four, plain U
        // included. The order is kept, so the comparison covers the order of the calls too.
        for (const auto& u : c.expected)
            if (c.kind == DataSourceType::AUTHORITY || u.find('#') != std::string::npos) made.push_back(u);
        EXPECT_EQ(s.factory->customizer->created, made) << c.name;
        EXPECT_EQ(s.factory->customizer->customized, c.expected) << c.name;
        // Every call passed the request context along.
        for (bool b : s.factory->customizer->seen) EXPECT_TRUE(b) << c.name;
        // One strategy lookup with the request's URI, however many records come out of it.
        EXPECT_EQ(s.strategy->selected, std::vector<std::string>{U}) << c.name;
    }
}

// The multiplicity of 5 is there to be ignored: two gateway records go in and the same two come
// out. Both are customized, but no URL is created since the factory supplied finished records.
TEST(TandrixSourceManager, GatewaySourcesAreNeverCopiedButCustomized) {
    Manager s;
    s.factory->multiplicity[DataSourceType::METADATA.getId()] = 5;
    s.factory->gateways = s.factory->make({"http://gw0.example/a", "http://gw1.example/a"}, DataSourceType::METADATA);
    EXPECT_EQ(uris(s.sourcesFor(DataSourceType::METADATA)),
              (std::vector<std::string>{"http://gw0.example/a", "http://gw1.example/a"}));
    EXPECT_EQ(s.factory->customizer->customized.size(), 2u);
    EXPECT_TRUE(s.factory->customizer->created.empty());
}

// A URL that cannot be made or customized does not make sourcesFor throw; the result shrinks or
// keeps the uncustomized record. Only a kind it does not support raises an exception.
TEST(TandrixSourceManager, UrlsThatCannotBeMadeOrCustomizedAreHandledAsTheirKindSays) {
    {  // The authority: an empty list and one error line.
        Manager s;
        // U is the sole base here, so failing it leaves nothing to return and nothing to
        // customize.
        s.factory->customizer->failCreate = {U};
        testsupport::LogCapture errors(LOGGER, log4cxx::Level::ERROR_INT);
        EXPECT_TRUE(s.sourcesFor(DataSourceType::AUTHORITY).empty());
        ASSERT_EQ(errors.lines().size(), 1u);
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the line is left open.
        EXPECT_EQ(errors.lines()[0].rfind("Unable to create authority URL: " + U, 0), 0u);
        EXPECT_TRUE(s.factory->customizer->customized.empty());
    }
    {  // One copy: left out with a warning.
        Manager s;
        s.factory->multiplicity[DataSourceType::AUTHORITY.getId()] = 4;
        s.factory->customizer->failCreate = {U + "#3"};
        testsupport::LogCapture warnings(LOGGER);
        // The numbers are not closed up after a failure: #4 stays #4 though #3 is missing.
        EXPECT_EQ(uris(s.sourcesFor(DataSourceType::AUTHORITY)), (std::vector<std::string>{U, U + "#2", U + "#4"}));
        EXPECT_EQ(warnings.lines(), std::vector<std::string>{"Unable to create pseudo-url: " + U + "#3: no URL: " + U + "#3"});
    }
    {  // A customization: the record keeps its URL.
        Manager s;
        s.factory->multiplicity[DataSourceType::AUTHORITY.getId()] = 2;
        s.factory->customizer->failCustomize = {U + "#2"};
        testsupport::LogCapture warnings(LOGGER);
        const auto list = s.sourcesFor(DataSourceType::AUTHORITY);
        ASSERT_EQ(uris(list), (std::vector<std::string>{U, U + "#2"}));
        // The URL is checked apart from the URI, because the URI alone would look right even if
        // the record had lost its URL.
        EXPECT_EQ(list[1]->getUrl().toExternalForm(), U + "#2");
        ASSERT_EQ(warnings.lines().size(), 1u);
        EXPECT_EQ(warnings.lines()[0].rfind("Error customizing " + U + "#2using original", 0), 0u);
    }
    // Each kind is tried twice: messageOf yields just the text, and the second call checks the
    // exception's type.
    for (const auto& kind : {DataSourceType::CONTENT_VERIFICATION, DataSourceType::LAN_PEER, DataSourceType::WAN_PEER}) {
        Manager s;
        EXPECT_EQ(testsupport::messageOf([&] { s.sourcesFor(kind); }),
                  "Currently only external mirror, vrell mirror and metadata types are supported.");
        EXPECT_THROW(s.sourcesFor(kind), platform::UnsupportedOperationException);
    }
    // URI and URL differ on purpose, so the text shows that each field prints its own value.
    EXPECT_EQ(TandrixSourceManager::TandrixSource("urn:uuid:x", platform::URL(U + "#2"), DataSourceType::VRELL_MIRROR)
                  .toString(),
              "TandrixSource[uri='urn:uuid:x',url='" + U + "#2',type=vrell mirror]");
}

namespace {

// A header verifier that trusts its authority and, when it is one, the
// gateway URNs registered with it.
class TrustingVerifier : public kelvra::verifier::HeaderVerifier {
public:
    explicit TrustingVerifier(const std::string& authority) : authority_(authority) {}
    platform::URL getAuthority() const override { return authority_; }
    std::optional<std::string> getContentHashName() const override { return std::nullopt; }
    int64_t getFileSize() const override { return -1; }
    // Two ways to be trusted: being the same file as the authority, or having an external form
    // among the registered URNs. Nothing in this base class fills the set, so a plain
    // TrustingVerifier trusts its authority alone.
    bool isAuthoritative(const platform::URL& url) const override {
        std::lock_guard<std::mutex> g(lock_);
        return url.sameFile(authority_) || urns_.count(url.toExternalForm()) > 0;
    }
    bool verifyHeaders(const platform::URL&, const net::EndToEndHeaders&) override { return true; }
    // Returns a copy taken under the lock, so a test can compare it while other threads may still
    // register URNs.
    std::set<std::string> urns() const {
        std::lock_guard<std::mutex> g(lock_);
        return urns_;
    }

protected:
    platform::URL authority_;
    // Guards urns_; mutable because the const readers have to lock it as well.
    mutable std::mutex lock_;
    std::set<std::string> urns_;
};

// One object with two interfaces: the client is given it as its header verifier, and addSources
// can reach addGatewayUrn on that same object. The base class alone lacks the second interface,
// which is the case a later test covers.
class TrustingGatewayVerifier : public TrustingVerifier, public kelvrautil::GatewayVerifier {
public:
    using TrustingVerifier::TrustingVerifier;
    void addGatewayUrn(const std::string& urn) override {
        std::lock_guard<std::mutex> g(lock_);
        urns_.insert(urn);
    }
};

// Makes an attempt to open a gateway source fail with an IOException at once, so a client that
// tries one gets an ordinary I/O failure and no network is touched.
class NoConnections : public platform::URLStreamHandler {
public:
    std::shared_ptr<platform::URLConnection> openConnection(const platform::URL& u) override {
        throw platform::IOException("not connected in this test: " + u.toExternalForm());
    }
};

// The URN serves as both URI and URL, so the URL's external form is the same text the verifier
// registers. The handler is passed in explicitly to go with the urn scheme.
std::shared_ptr<durovoveziz::Source> gatewaySource(const std::string& urn) {
    return std::make_shared<TandrixSourceManager::TandrixSource>(
        urn, platform::URL(urn, std::make_shared<NoConnections>()), DataSourceType::METADATA);
}

std::shared_ptr<durovoveziz::Source> source(const std::string& url, const DataSourceType& kind) {
    return std::make_shared<TandrixSourceManager::TandrixSource>(url, platform::URL(url), kind);
}

// Threads of the process whose kernel name begins with the prefix.
size_t threadsNamed(const std::string& prefix) {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/task");
    // Where /proc cannot be read the count is 0 both before and after, so a comparison of the two
    // still holds.
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // A thread may end between the listing and this open; the name then stays empty and is not
        // counted.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) == 0) ++n;
    }
    closedir(dir);
    return n;
}

// Linux keeps at most 15 characters of a thread name, and this prefix is exactly 15 long, so a
// longer name has to be looked for in this cut form.
const std::string DISPATCH = "Reflective Disp";
const std::string G1 = "urn:uuid:11111111-1111-4111-8111-111111111111";
const std::string G2 = "urn:uuid:22222222-2222-4222-8222-222222222222";

}  // namespace

TEST(TandrixSourceManager, GatewaySourcesWithAGatewayVerifierGetDiscoveryAssociationAndCleanUp) {
    Manager s;
    auto association = tandrix::gateway::UrnAssociationConnectListener::create(s.context);
    // The context attribute is what links the manager to the association here, so it is set before
    // addSources runs.
    s.context->setAttribute(tandrix::gateway::UrnAssociationConnectListener::ATTRIBUTE_KEY, association);
    // Taken before the client exists, so threads of this name from elsewhere in the process are
    // part of the baseline.
    const size_t before = threadsNamed(DISPATCH);
    auto client = kelvra::KelvraClient::getInstance();
    auto verifier = std::make_shared<TrustingGatewayVerifier>(U);
    client->setHeaderVerifier(verifier);
    // Remembered instead of assumed: with a gateway verifier addSources has to leave this property
    // as it found it.
    const auto property = client->getProperty(TandrixSourceManager::SCHEDULE_NON_AUTHORITATIVE_SOURCES);
    const auto authority = source(U, DataSourceType::AUTHORITY);
    s.manager->addSources(authority, nullptr, {gatewaySource(G1), gatewaySource(G2)}, client);

    EXPECT_EQ(verifier->urns(), (std::set<std::string>{G1, G2}));
    EXPECT_EQ(client->getProperty(TandrixSourceManager::SCHEDULE_NON_AUTHORITATIVE_SOURCES), property);
    for (const auto& key : {G1, G2, U}) EXPECT_EQ(association->getAuthorityFor(key), U) << key;
    // The second call of a download (copies and mirrors) adds no discovery.
    s.manager->addSources(authority, nullptr, {source(U + "#2", DataSourceType::AUTHORITY),
                                               source("http://m.example/f", DataSourceType::VRELL_MIRROR)}, client);
    // The three are G1, G2 and U itself, the keys checked above; the copy and the mirror of the
    // second call add none.
    EXPECT_EQ(association->getGatewayUrnCount(), 3u);
    // A client closed before it ever started ends its download all the
    // same, and with it the discovery objects.
    client->close();
    // The dispatch threads end some time after close returns, so the count is polled until it is
    // back at the baseline.
    EXPECT_TRUE(testsupport::eventually([&] { return threadsNamed(DISPATCH) == before; }));
    association->close();
}

TEST(TandrixSourceManager, WithoutAGatewayVerifierMirrorsRunAtOnceAndGatewaysGetNoDiscovery) {
    Manager s;
    auto association = tandrix::gateway::UrnAssociationConnectListener::create(s.context);
    s.context->setAttribute(tandrix::gateway::UrnAssociationConnectListener::ATTRIBUTE_KEY, association);
    // A verifier that knows no gateways and no verifier at all should lead to the same result. The
    // association is shared by both passes, so its count has to stay 0 throughout.
    for (bool withVerifier : {true, false}) {
        auto client = kelvra::KelvraClient::getInstance();
        if (withVerifier) client->setHeaderVerifier(std::make_shared<TrustingVerifier>(U));
        testsupport::LogCapture warnings(LOGGER);
        s.manager->addSources(source(U, DataSourceType::AUTHORITY), nullptr,
                              {source("http://m.example/f", DataSourceType::EXTERNAL_MIRROR), gatewaySource(G1),
                               gatewaySource(G2)},
                              client);
        EXPECT_EQ(client->getProperty(TandrixSourceManager::SCHEDULE_NON_AUTHORITATIVE_SOURCES), "true");
        // One warning for each of the two gateway sources and none for the mirror; the capture is
        // made anew in each pass, so the passes do not add up.
        ASSERT_EQ(warnings.lines().size(), 2u);
        for (const auto& line : warnings.lines()) {
            EXPECT_EQ(line.rfind("Verifier must be a gateway verifier", 0), 0u) << line;
            if (!withVerifier) {
                // Without a verifier the word null follows the message directly, with no
                // separator.
                EXPECT_EQ(line, "Verifier must be a gateway verifiernull");
            }
        }
        EXPECT_EQ(association->getGatewayUrnCount(), 0u);
        client->close();
    }
    association->close();
}

TEST(TandrixSourceManager, ReportedLocationsJoinTheDownloadAsExternalMirrorsWithinTheBound) {
    Manager s;
    auto client = kelvra::KelvraClient::getInstance();
    const auto authority = source(U, DataSourceType::AUTHORITY);
    TandrixSourceManager::N2LDiscoveryListener listener(authority, s.factory, nullptr, client, 3);
    mesh::NameToLocationsDiscoverySource reporter;
    testsupport::LogCapture warnings(LOGGER);
    // The ten reports in order: /a is added, file is refused, the repeated /a and U are dropped
    // silently, ftp is refused, /b is added, "not a url" is refused, and /c fills the bound of 3.
    // Then /d and /e come too late. The http and https locations are loopback addresses.
    for (const std::string& location : std::vector<std::string>{
             "http://127.0.0.2:1/a", "file:///etc/passwd", "http://127.0.0.2:1/a", U, "ftp://127.0.0.3/f",
          "https://127.0.0.3:1/b", "not a url", "http://127.0.0.4:1/c", "http://127.0.0.5:1/d", "http://127.0.0.6:1/e"}) {
        listener.sourceDiscovered(mesh::DiscoveryEvent(&reporter, std::nullopt, location));
    }
    // Http and https locations new to the download, up to the bound; the
    // authority itself and repeats are not added again.
    EXPECT_EQ(listener.getAdded(),
              (std::vector<std::string>{"http://127.0.0.2:1/a", "https://127.0.0.3:1/b", "http://127.0.0.4:1/c"}));
    // Each made and customized as an external mirror's URL.
    EXPECT_EQ(s.factory->customizer->created, listener.getAdded());
    EXPECT_EQ(s.factory->customizer->customizedKinds, std::vector<std::string>(3, "external mirror"));
    const auto lines = warnings.lines();
    // Three refusals and a single line about the bound, although two locations arrived after it
    // was reached.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Not adding a discovered location that is not an http or https URL: file:///etc/passwd");
    EXPECT_EQ(lines[1], "Not adding a discovered location that is not an http or https URL: ftp://127.0.0.3/f");
    EXPECT_EQ(lines[2], "Not adding a discovered location that is not an http or https URL: not a url");
    EXPECT_EQ(lines[3].rfind("Download of " + U + " already has 3 discovered sources", 0), 0u) << lines[3];
    // A closed client takes nothing more.
    client->close();
    listener.sourceDiscovered(mesh::DiscoveryEvent(&reporter, std::nullopt, "http://127.0.0.7:1/f"));
    EXPECT_EQ(listener.getAdded().size(), 3u);
    reporter.close();
}

TEST(TandrixSourceManager, TheBoundIsASetting) {
    {
        // The property is set just for this block; the manager made after it falls back to the
        // default.
        platform::ScopedSystemProperty bound(TandrixSourceManager::MAX_DISCOVERED_SOURCES_PROPERTY, "2");
        EXPECT_EQ(TandrixSourceManager(std::make_shared<tandrix::TandrixContext>()).getMaxDiscoveredSources(), 2);
    }
    EXPECT_EQ(TandrixSourceManager(std::make_shared<tandrix::TandrixContext>()).getMaxDiscoveredSources(),
              TandrixSourceManager::DEFAULT_MAX_DISCOVERED_SOURCES);
}

TEST(TandrixSourceManager, GatewayUrnsMakeTheirSourcesAuthoritativeForTheKeystoneVerifier) {
    Manager s;
    auto client = kelvra::KelvraClient::getInstance();
    auto keystone = kelvrautil::KeystoneVerifier::create(platform::URL(U), std::nullopt, nullptr);
    client->setHeaderVerifier(keystone);
    // The same keystone object checks both headers and content, so what it learns in one role is
    // there in the other.
    client->setContentVerifier(keystone);
    const auto property = client->getProperty(TandrixSourceManager::SCHEDULE_NON_AUTHORITATIVE_SOURCES);
    const auto g1 = gatewaySource(G1), g2 = gatewaySource(G2);
    // Shows that the URN is not trusted beforehand, so the trust seen below comes from addSources.
    EXPECT_FALSE(keystone->isAuthoritative(g1->getUrl()));
    s.manager->addSources(source(U, DataSourceType::AUTHORITY), nullptr,
                          {g1, g2, source("http://m.example/f", DataSourceType::EXTERNAL_MIRROR)}, client);
    EXPECT_TRUE(keystone->isAuthoritative(g1->getUrl()));
    EXPECT_TRUE(keystone->isAuthoritative(g2->getUrl()));
    EXPECT_FALSE(keystone->isAuthoritative(platform::URL("http://m.example/f")));
    // The mirror waits for the keystone's proof of the authority's bytes.
    EXPECT_EQ(client->getProperty(TandrixSourceManager::SCHEDULE_NON_AUTHORITATIVE_SOURCES), property);
    client->close();
}
