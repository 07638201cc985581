#include "tandrix/AbstractSourceFactory.h"

#include "durovoveziz/DurovoVezizUrlContextImpl.h"
#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "tandrix/CookiePassingUrlCustomizer.h"
#include "tandrix/strategy/MirrorlessSourceFactory.h"

#include <gtest/gtest.h>

using kelvrautil::DataSourceType;
using tandrix::AbstractSourceFactory;
using tandrix::strategy::MirrorlessSourceFactory;

namespace {

// The common part on its own.
class PlainFactory : public AbstractSourceFactory {
public:
    std::shared_ptr<durovoveziz::DurovoVezizUrlCustomizer> getUrlCustomizer() override { return nullptr; }
    SourceList getSupplementalMirrorsFor(const std::string&, const UrlContext&) override { return {}; }
    SourceList getGatewaySourcesFor(const UrlContext&) override { return {}; }
    SourceList getExplictMirrorsFor(const std::string&, const UrlContext&) override { return {}; }
};

}  // namespace

TEST(AbstractSourceFactory, MultiplicityPerKindAndTheConnectionLimitItRaises) {
    platform::ScopedSystemProperty unset(AbstractSourceFactory::MAX_CONNECTIONS_PROPERTY, std::nullopt);
    PlainFactory factory;
    for (const auto* type : {&DataSourceType::AUTHORITY, &DataSourceType::METADATA, &DataSourceType::EXTERNAL_MIRROR,
                             &DataSourceType::VRELL_MIRROR, &DataSourceType::LAN_PEER})
        EXPECT_EQ(factory.getMultiplicity(*type), 1) << type->getName();
    factory.setMultiplicity(DataSourceType::EXTERNAL_MIRROR, 5);
    EXPECT_EQ(factory.getMultiplicity(DataSourceType::EXTERNAL_MIRROR), 5);
    EXPECT_FALSE(platform::SystemProperties::getProperty(AbstractSourceFactory::MAX_CONNECTIONS_PROPERTY));
    factory.setMultiplicity(DataSourceType::AUTHORITY, 6);
    EXPECT_EQ(platform::SystemProperties::getProperty(AbstractSourceFactory::MAX_CONNECTIONS_PROPERTY), "6");
    factory.setMultiplicity(DataSourceType::AUTHORITY, 9);
    EXPECT_EQ(platform::SystemProperties::getProperty(AbstractSourceFactory::MAX_CONNECTIONS_PROPERTY), "6");
    EXPECT_EQ(factory.getMultiplicity(DataSourceType::AUTHORITY), 9);
}

TEST(AbstractSourceFactory, DocumentTextsAreDecimalNumbersFromZeroTo64) {
    platform::ScopedSystemProperty unset(AbstractSourceFactory::MAX_CONNECTIONS_PROPERTY, std::nullopt);
    struct Case {
        const char* text;
        int32_t value;  // -1: refused
    } cases[] = {{"3", 3},   {"0", 0},   {"64", 64}, {"+7", 7},  {"-0", 0},    {"65", -1}, {"-1", -1},
                 {"x", -1},  {"", -1},   {" 3", -1}, {"3 ", -1}, {"0x10", -1}, {"1e1", -1},
                 {"99999999999999999999", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PlainFactory factory;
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
    durovoveziz::DurovoVezizUrlContextImpl context(uri, platform::URL(uri), nullptr, nullptr,
                                                   DataSourceType::METADATA);
    EXPECT_TRUE(factory.getExplictMirrorsFor(uri, context).empty());
    EXPECT_TRUE(factory.getSupplementalMirrorsFor(uri, context).empty());
    EXPECT_TRUE(factory.getGatewaySourcesFor(context).empty());
    EXPECT_TRUE(std::dynamic_pointer_cast<tandrix::CookiePassingUrlCustomizer>(factory.getUrlCustomizer()));
}
