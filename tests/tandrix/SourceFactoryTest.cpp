/*
 * Checks what the source factories tell a download: how many connections each kind of source gets,
 * which mirrors and gateways it may use, and which URL customizer goes with them. PlainFactory
 * stands in for the abstract base, while Builders supplies the concrete factories with mirror and
 * gateway builders fed from fixed policy texts. contextFor() names the kind of source asked for,
 * and urisOf() checks that kind on each source returned. The connection limit is a system property
 * shared by the whole process, so tests that depend on it unset it first.
 */
#include "tandrix/AbstractSourceFactory.h"

#include "durovoveziz/DurovoVezizUrlContextImpl.h"
#include "durovoveziz/Source.h"
#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "PolicyDocuments.h"
#include "support/LogCapture.h"
#include "tandrix/CookiePassingUrlCustomizer.h"
#include "tandrix/DefaultAcceleratorSourceFactory.h"
#include "tandrix/DefaultTandrixSourceFactory.h"
#include "tandrix/DefaultTandrixUrlCustomizer.h"
#include "tandrix/NopThrottleFactory.h"
#include "tandrix/TandrixParameterContext.h"
#include "tandrix/gateway/GatewaySourceBuilder.h"
#include "tandrix/supplemental/VrellMirrorBuilder.h"
#include "tandrix/strategy/MirrorlessSourceFactory.h"

#include <boost/regex.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

using kelvrautil::DataSourceType;
using tandrix::AbstractSourceFactory;
using tandrix::strategy::MirrorlessSourceFactory;

namespace {

// The common part on its own.
class PlainFactory : public AbstractSourceFactory {
public:
    // Null and empty answers are enough here, because the tests use this class only for the
    // multiplicity code of the base.
    std::shared_ptr<durovoveziz::DurovoVezizUrlCustomizer> getUrlCustomizer() override { return nullptr; }
    SourceList getSupplementalMirrorsFor(const std::string&, const UrlContext&) override { return {}; }
    SourceList getGatewaySourcesFor(const UrlContext&) override { return {}; }
    SourceList getExplictMirrorsFor(const std::string&, const UrlContext&) override { return {}; }
};

}  // namespace

TEST(AbstractSourceFactory, MultiplicityPerKindAndTheConnectionLimitItRaises) {
    // The property belongs to the process, so a value left from elsewhere would break the check
    // below that it is absent.
    platform::ScopedSystemProperty unset(AbstractSourceFactory::MAX_CONNECTIONS_PROPERTY, std::nullopt);
    PlainFactory factory;
    // A kind that was never set has a multiplicity of 1.
    for (const auto* type : {&DataSourceType::AUTHORITY, &DataSourceType::METADATA, &DataSourceType::EXTERNAL_MIRROR,
                             &DataSourceType::VRELL_MIRROR, &DataSourceType::LAN_PEER})
        EXPECT_EQ(factory.getMultiplicity(*type), 1) << type->getName();
    factory.setMultiplicity(DataSourceType::EXTERNAL_MIRROR, 5);
    EXPECT_EQ(factory.getMultiplicity(DataSourceType::EXTERNAL_MIRROR), 5);
    // A multiplicity of 5 leaves the property unset, whereas the 6 in the next call sets it.
    EXPECT_FALSE(platform::SystemProperties::getProperty(AbstractSourceFactory::MAX_CONNECTIONS_PROPERTY));
    factory.setMultiplicity(DataSourceType::AUTHORITY, 6);
    EXPECT_EQ(platform::SystemProperties::getProperty(AbstractSourceFactory::MAX_CONNECTIONS_PROPERTY), "6");
    factory.setMultiplicity(DataSourceType::AUTHORITY, 9);
    // Once set, the property is left as it is: 9 does not replace "6", although the authority's
    // own multiplicity does become 9. The property is therefore no running maximum.
    EXPECT_EQ(platform::SystemProperties::getProperty(AbstractSourceFactory::MAX_CONNECTIONS_PROPERTY), "6");
    EXPECT_EQ(factory.getMultiplicity(DataSourceType::AUTHORITY), 9);
}

TEST(AbstractSourceFactory, DocumentTextsAreDecimalNumbersFromZeroTo64) {
    // Accepted counts such as 64 can set the connection limit, as 6 does in the test above, so the
    // property is scoped here too.
    platform::ScopedSystemProperty unset(AbstractSourceFactory::MAX_CONNECTIONS_PROPERTY, std::nullopt);
    // A sign is allowed, so "+7" is 7 and "-0" is 0. Spaces, hex and exponent forms are refused,
    // and a number too long for any integer type raises the same exception instead of wrapping.
    struct Case {
        const char* text;
        int32_t value;  // -1: refused
    } cases[] = {{"3", 3},   {"0", 0},   {"64", 64}, {"+7", 7},  {"-0", 0},    {"65", -1}, {"-1", -1},
                 {"x", -1},  {"", -1},   {" 3", -1}, {"3 ", -1}, {"0x10", -1}, {"1e1", -1},
                 {"99999999999999999999", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PlainFactory factory;
        // Starts from 2, which is neither the default of 1 nor any accepted value in the table. A
        // refused text must leave this 2 in place, and an accepted one must visibly replace it.
        factory.setAuthorities("2");
        factory.setVrellMirrors("2");
        if (c.value < 0) {
            EXPECT_THROW(factory.setAuthorities(c.text), platform::NumberFormatException);
            EXPECT_THROW(factory.setVrellMirrors(c.text), platform::NumberFormatException);
            EXPECT_EQ(factory.getMultiplicity(DataSourceType::AUTHORITY), 2);
            EXPECT_EQ(factory.getMultiplicity(DataSourceType::VRELL_MIRROR), 2);
        } else {
            factory.setAuthorities(c.text);
            factory.setVrellMirrors(c.text);
            EXPECT_EQ(factory.getMultiplicity(DataSourceType::AUTHORITY), c.value);
            EXPECT_EQ(factory.getMultiplicity(DataSourceType::VRELL_MIRROR), c.value);
        }
    }
}

// One number, 8 unless set, answers for every kind tried here. Its text setter refuses 65 like the
// setters of the base and then keeps the earlier value.
TEST(MirrorlessSourceFactory, TheAuthorityAloneOverOneMultiplicityForEveryKind) {
    MirrorlessSourceFactory factory;
    for (const auto* type : {&DataSourceType::AUTHORITY, &DataSourceType::METADATA, &DataSourceType::VRELL_MIRROR})
        EXPECT_EQ(factory.getMultiplicity(*type), 8);
    factory.setMultiplicity("3");
    for (const auto* type : {&DataSourceType::AUTHORITY, &DataSourceType::METADATA, &DataSourceType::VRELL_MIRROR})
        EXPECT_EQ(factory.getMultiplicity(*type), 3);
    EXPECT_THROW(factory.setMultiplicity("65"), platform::NumberFormatException);
    EXPECT_EQ(factory.getMultiplicity(DataSourceType::AUTHORITY), 3);
    // The per-kind settings of the base do not change its answer.
    factory.setAuthorities("5");
    EXPECT_EQ(factory.getMultiplicity(DataSourceType::AUTHORITY), 3);

    const std::string uri = "http://a.example/f.bin";
    // The context names METADATA, the kind used for gateways, and even so the gateway list stays
    // empty.
    durovoveziz::DurovoVezizUrlContextImpl context(uri, platform::URL(uri), nullptr, nullptr,
                                                   DataSourceType::METADATA);
    EXPECT_TRUE(factory.getExplictMirrorsFor(uri, context).empty());
    EXPECT_TRUE(factory.getSupplementalMirrorsFor(uri, context).empty());
    EXPECT_TRUE(factory.getGatewaySourcesFor(context).empty());
    // dynamic_pointer_cast gives null for any other type, so this checks the class of the
    // customizer and not just that there is one.
    EXPECT_TRUE(std::dynamic_pointer_cast<tandrix::CookiePassingUrlCustomizer>(factory.getUrlCustomizer()));
}

namespace {

// Every URL of the mirror document has one mirror, m<i>.example.net.
const char* MIRROR_POLICY =
    "<mirrors><content-group uri-selector=\"/\"><cache mirror-group=\"g\" policy=\"p\"/></content-group>"
    "<mirror-group id=\"g\" domain-suffix=\"example.net\" service-path=\"/svc\" set-size=\"10\"/>"
    "<policy id=\"p\" salt=\"s\"/></mirrors>";

// Every URL has two gateways, one of each family.
const char* GATEWAY_POLICY =
    "<gateways><content-group uri-selector=\"/\"><gateway gateway-group=\"g\" policy=\"p\"/>"
    "<gateway gateway-group=\"h\" policy=\"p\"/></content-group>"
    "<gateway-group id=\"g\" domain-suffix=\"g.example\" service-path=\"/meta\" set-size=\"4\"/>"
    "<gateway-group id=\"h\" domain-suffix=\"h.example\" service-path=\"/meta\" set-size=\"4\"/>"
    "<policy id=\"p\" salt=\"s\"/></gateways>";

// Gives eight URLs, gw0 to gw3 in each of the two domains. The number, the suffixes and the /meta
// path are those of GATEWAY_POLICY, so change the two together.
std::set<std::string> gatewayFamilies() {
    std::set<std::string> all;
    for (int i = 0; i < 4; ++i) {
        all.insert("http://gw" + std::to_string(i) + ".g.example/meta/");
        all.insert("http://gw" + std::to_string(i) + ".h.example/meta/");
    }
    return all;
}

// Holds the parts that the factories under test are built from. A test keeps the same objects as
// its factory, so it can add request parameters after the factory exists and still have them seen.
struct Builders {
    std::shared_ptr<tandrix::supplemental::VrellMirrorBuilder> mirrors =
        std::make_shared<tandrix::supplemental::VrellMirrorBuilder>(testsupport::FixedPolicyLoader::of(MIRROR_POLICY));
    std::shared_ptr<tandrix::gateway::GatewaySourceBuilder> gateways =
        std::make_shared<tandrix::gateway::GatewaySourceBuilder>(testsupport::FixedPolicyLoader::of(GATEWAY_POLICY),
                                                                 gatewayFamilies());
    std::shared_ptr<tandrix::TandrixParameterContext> parameters = std::make_shared<tandrix::TandrixParameterContext>();

    // Each call makes a new factory, but all of them share this object's builders and parameters.
    // The connection count becomes the multiplicity of the authority and of both mirror kinds.
    std::shared_ptr<tandrix::DefaultTandrixSourceFactory> standard(int32_t connections = 4) {
        return std::make_shared<tandrix::DefaultTandrixSourceFactory>(
            std::make_shared<tandrix::NopThrottleFactory>(), mirrors, gateways, parameters, connections);
    }
};

// The URI serves both as the text and as the parsed URL; the two null arguments are left out of
// play by these tests.
durovoveziz::DurovoVezizUrlContextImpl contextFor(const std::string& uri, const DataSourceType& type) {
    return durovoveziz::DurovoVezizUrlContextImpl(uri, platform::URL(uri), nullptr, nullptr, type);
}

// Keeps the order of the list, so callers can compare order as well as content.
std::vector<std::string> urisOf(const durovoveziz::SourceFactory::SourceList& sources, const DataSourceType& type) {
    std::vector<std::string> uris;
    for (const auto& s : sources) {
        // A wrong kind is reported but does not stop the loop, so the full list of URIs is still
        // returned.
        EXPECT_EQ(s->getDataSourceType(), type) << s->getUri();
        uris.push_back(s->getUri());
    }
    return uris;
}

}  // namespace

TEST(DefaultTandrixSourceFactory, ConnectionCountForTheAuthorityAndMirrorsOneForGateways) {
    platform::ScopedSystemProperty unset(AbstractSourceFactory::MAX_CONNECTIONS_PROPERTY, std::nullopt);
    Builders b;
    auto factory = b.standard(4);
    EXPECT_EQ(factory->getMultiplicity(DataSourceType::AUTHORITY), 4);
    EXPECT_EQ(factory->getMultiplicity(DataSourceType::EXTERNAL_MIRROR), 4);
    EXPECT_EQ(factory->getMultiplicity(DataSourceType::VRELL_MIRROR), 4);
    EXPECT_EQ(factory->getMultiplicity(DataSourceType::METADATA), 1);
    // Four connections are not enough to set the limit, in line with the 5 that leaves it unset in
    // the base test.
    EXPECT_FALSE(platform::SystemProperties::getProperty(AbstractSourceFactory::MAX_CONNECTIONS_PROPERTY));
    EXPECT_TRUE(std::dynamic_pointer_cast<tandrix::DefaultTandrixUrlCustomizer>(factory->getUrlCustomizer()));
    // Each builder is set once.
    EXPECT_THROW(factory->setVrellMirrorBuilder(b.mirrors), platform::IllegalArgumentException);
    EXPECT_THROW(factory->setGatewaySourceBuilder(b.gateways), platform::IllegalArgumentException);
}

TEST(DefaultTandrixSourceFactory, ExplicitMirrorsAreTheRequestsHttpSrcAnnotationsOnly) {
    Builders b;
    auto factory = b.standard();
    const std::string uri = "http://a.example/f.bin";
    auto context = contextFor(uri, DataSourceType::EXTERNAL_MIRROR);
    // Nothing has been recorded for this URI yet, which gives an empty list and not an error.
    EXPECT_TRUE(factory->getExplictMirrorsFor(uri, context).empty());
    // The parameters are filed under the request URI, the same one the factory is asked for below.
    b.parameters->addParams(uri, {{"src",
                                   {"http://m1.example/f.bin", "file:///etc/passwd", "https://m2.example/f.bin",
                                    "ftp://m3.example/f.bin", "javascript:alert(1)", "HTTP://m4.example/f.bin"}}});
    testsupport::LogCapture warnings("com.ravazivadazizod.tandrix.DefaultTandrixSourceFactory");
    // Only http and https are kept, in the order given. The scheme is matched without regard to
    // case, and the accepted URI is returned as written, with HTTP in capitals.
    EXPECT_EQ(urisOf(factory->getExplictMirrorsFor(uri, context), DataSourceType::EXTERNAL_MIRROR),
              (std::vector<std::string>{"http://m1.example/f.bin", "https://m2.example/f.bin",
                                        "HTTP://m4.example/f.bin"}));
    // One warning for each refused entry: file, ftp and javascript. They follow the order of the
    // list, so the first names the file URL.
    ASSERT_EQ(warnings.lines().size(), 3u);
    EXPECT_THAT(warnings.lines()[0],
                testing::HasSubstr("Unable to create invalid explicit mirror: file:///etc/passwd for " + uri));
}

TEST(DefaultTandrixSourceFactory, GatewaySourcesHaveAFreshVersion4UrnEach) {
    Builders b;
    auto factory = b.standard();
    // The policy gives two gateways for each URL, so a multiplicity of 2 makes four sources. With
    // the factory's own value of 1 there would be two.
    factory->setMultiplicity(DataSourceType::METADATA, 2);
    const std::string uri = "http://a.example/f.bin";
    auto sources = factory->getGatewaySourcesFor(contextFor(uri, DataSourceType::METADATA));
    ASSERT_EQ(sources.size(), 4u);
    // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the
    // variant. Only lower-case hex is accepted.
    const boost::regex urn("urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (const auto& s : sources) {
        EXPECT_EQ(s->getDataSourceType(), DataSourceType::METADATA);
        EXPECT_TRUE(boost::regex_match(s->getUri(), urn)) << s->getUri();
        // The URN has to survive being parsed as a URL and written out again unchanged.
        EXPECT_EQ(s->getUrl().toString(), s->getUri());
        seen.insert(s->getUri());
    }
    // A set drops duplicates, so four entries prove that even the sources of one gateway do not
    // share a URN.
    EXPECT_EQ(seen.size(), 4u);
    // Asked with another kind: a warning, and the list all the same.
    testsupport::LogCapture warnings("com.ravazivadazizod.tandrix.DefaultTandrixSourceFactory");
    EXPECT_EQ(factory->getGatewaySourcesFor(contextFor(uri, DataSourceType::AUTHORITY)).size(), 4u);
    EXPECT_EQ(warnings.lines(),
              std::vector<std::string>{"Requested gateway sources with non-standard source type :authority"});
}

TEST(SourceFactories, VrellMirrorsComeFromTheMirrorBuilder) {
    Builders b;
    const std::string uri = "http://a.example/f.bin";
    const std::string mirror = "http://m" + std::to_string(tandrix::supplemental::VrellMirrorBuilder::computeMirrorIndex(
                                                "s", uri, 10)) + ".example.net/svc/p/" + uri;
    auto context = contextFor(uri, DataSourceType::VRELL_MIRROR);
    // The mirror is listed once although its multiplicity is 4; unlike gateway sources, it is not
    // repeated for each connection.
    EXPECT_EQ(urisOf(b.standard()->getSupplementalMirrorsFor(uri, context), DataSourceType::VRELL_MIRROR),
              std::vector<std::string>{mirror});
    tandrix::DefaultAcceleratorSourceFactory accelerator;
    EXPECT_TRUE(accelerator.getSupplementalMirrorsFor(uri, context).empty());  // no builder yet
    accelerator.setVrellMirrorBuilder(b.mirrors);
    // As with the standard factory, a second builder is refused even when it is the same object,
    // and the first one stays in use, as the next check shows.
    EXPECT_THROW(accelerator.setVrellMirrorBuilder(b.mirrors), platform::IllegalArgumentException);
    EXPECT_EQ(urisOf(accelerator.getSupplementalMirrorsFor(uri, context), DataSourceType::VRELL_MIRROR),
              std::vector<std::string>{mirror});
}

TEST(DefaultAcceleratorSourceFactory, NoExplicitMirrorsNoGatewaysAndACustomizerOverTheStrategysThrottles) {
    Builders b;
    tandrix::DefaultAcceleratorSourceFactory factory;
    factory.setVrellMirrorBuilder(b.mirrors);
    const std::string uri = "http://a.example/f.bin";
    // The annotation is recorded in a parameter context that this factory was never given, so its
    // list of explicit mirrors stays empty.
    b.parameters->addParams(uri, {{"src", {"http://m1.example/f.bin"}}});
    EXPECT_TRUE(factory.getExplictMirrorsFor(uri, contextFor(uri, DataSourceType::EXTERNAL_MIRROR)).empty());
    EXPECT_TRUE(factory.getGatewaySourcesFor(contextFor(uri, DataSourceType::METADATA)).empty());
    for (const auto* type : {&DataSourceType::AUTHORITY, &DataSourceType::METADATA, &DataSourceType::VRELL_MIRROR})
        EXPECT_EQ(factory.getMultiplicity(*type), 1);
    // Before any throttle factory is set, the customizer already has one that is a
    // NopThrottleFactory, so it can be used at once.
    auto before = std::dynamic_pointer_cast<tandrix::CookiePassingUrlCustomizer>(factory.getUrlCustomizer());
    ASSERT_TRUE(before);
    EXPECT_TRUE(std::dynamic_pointer_cast<tandrix::NopThrottleFactory>(before->getThrottleFactory()));
    auto throttles = std::make_shared<tandrix::NopThrottleFactory>();
    factory.setThrottleFactory(throttles);
    auto after = std::dynamic_pointer_cast<tandrix::CookiePassingUrlCustomizer>(factory.getUrlCustomizer());
    ASSERT_TRUE(after);
    // Setting the throttle factory leads to a new customizer; whoever holds the earlier one keeps
    // that object. Because before is still alive here, its address cannot have been reused, which
    // makes the comparison meaningful.
    EXPECT_NE(after, before);
    // Compares pointers, since the default is a NopThrottleFactory as well and a check of the type
    // could not tell the two apart.
    EXPECT_EQ(after->getThrottleFactory(), throttles);
}
