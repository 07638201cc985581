/*
 * Checks that the default URL customizer changes nothing and that the URL context reports its
 * parts faithfully. The customizer is given a URL with annotation-like query parameters and must
 * return it untouched, failing only on text that is no URL. The context is built in two ways, from
 * separate values or from a source, and is read back through its getters and its text form.
 */
#include "durovoveziz/DurovoVezizUrlCustomizerImpl.h"

#include "durovoveziz/DurovoVezizUrlContextImpl.h"
#include "durovoveziz/Source.h"
#include "net/HttpHeadersImpl.h"

#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using durovoveziz::DurovoVezizUrlContextImpl;
using durovoveziz::DurovoVezizUrlCustomizerImpl;
using kelvrautil::DataSourceType;

TEST(DurovoVezizUrlCustomizerImpl, LeavesUrlsAndTheirAnnotationsAlone) {
    DurovoVezizUrlCustomizerImpl customizer;
    std::map<std::string, std::string> annotations;
    // The query holds name and value pairs that look like annotations, so an implementation that
    // did extract them would shorten the URL and fill the map.
    const std::string url = "http://vrell.example.com/clip.mov?vrell:src=http://m/a&vrell:goalkbps=8";
    EXPECT_EQ(customizer.extractAnnotations(url, annotations), url);
    EXPECT_TRUE(annotations.empty());
    platform::URL parsed = customizer.createUrl("http://example.com/a", nullptr);
    EXPECT_EQ(customizer.customizeUrl(parsed, nullptr), parsed);
    // Text without a scheme is refused by an exception, so callers never receive a half-parsed
    // URL.
    EXPECT_THROW(customizer.createUrl("no url", nullptr), platform::MalformedURLException);
}

TEST(DurovoVezizUrlContextImpl, TextForm) {
    // With no URL, headers or metadata, the text form must print "null" for each and not
    // dereference them.
    DurovoVezizUrlContextImpl empty("http://example.com/a", std::nullopt, nullptr, nullptr, DataSourceType::METADATA);
    EXPECT_EQ(empty.toString(),
              "DurovoVezizUrlContextImpl[authoritativeUri='http://example.com/a',authoritativeUrl='null',"
              "headers=null,metadata=null,type=metadata]");
    DurovoVezizUrlContextImpl full("http://example.com/a", platform::URL("http://example.com/a"),
                                   std::make_shared<net::HttpHeadersImpl>(), nullptr, DataSourceType::AUTHORITY);
    // Headers show only as "non-null": their content stays out of the text, while the URL is
    // printed in full.
    EXPECT_EQ(full.toString(),
              "DurovoVezizUrlContextImpl[authoritativeUri='http://example.com/a',authoritativeUrl='http://example.com/a',"
              "headers=non-null,metadata=null,type=authority]");
    EXPECT_EQ(full.getDataSourceType(), DataSourceType::AUTHORITY);
}

namespace {
// A source with fixed answers whose kind, EXTERNAL_MIRROR, differs from the one the test passes to
// the context.
class FixedSource : public durovoveziz::Source {
public:
    platform::URL getUrl() const override { return platform::URL("http://mirror.example.com/b#2"); }
    std::string getUri() const override { return "http://mirror.example.com/b#2"; }
    DataSourceType getDataSourceType() const override { return DataSourceType::EXTERNAL_MIRROR; }
};
}  // namespace

TEST(DurovoVezizUrlContextImpl, FromASourceTakesItsUriAndUrlButTheKindGiven) {
    FixedSource source;
    // The source already reports a kind of its own, so the explicit METADATA argument shows which
    // of the two wins.
    DurovoVezizUrlContextImpl ctx(source, nullptr, nullptr, DataSourceType::METADATA);
    EXPECT_EQ(ctx.getAuthoritativeUri(), "http://mirror.example.com/b#2");
    ASSERT_TRUE(ctx.getAuthoritativeUrl());
    EXPECT_EQ(*ctx.getAuthoritativeUrl(), platform::URL("http://mirror.example.com/b#2"));
    EXPECT_EQ(ctx.getDataSourceType(), DataSourceType::METADATA);
    EXPECT_EQ(ctx.getHeaders(), nullptr);
    EXPECT_EQ(ctx.getMetadata(), nullptr);
}
