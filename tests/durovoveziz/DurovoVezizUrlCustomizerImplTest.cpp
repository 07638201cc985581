#include "durovoveziz/DurovoVezizUrlCustomizerImpl.h"

#include "durovoveziz/DurovoVezizUrlContextImpl.h"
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
    const std::string url = "http://vrell.example.com/clip.mov?vrell:src=http://m/a&vrell:goalkbps=8";
    EXPECT_EQ(customizer.extractAnnotations(url, annotations), url);
    EXPECT_TRUE(annotations.empty());
    platform::URL parsed = customizer.createUrl("http://example.com/a", nullptr);
    EXPECT_EQ(customizer.customizeUrl(parsed, nullptr), parsed);
    EXPECT_THROW(customizer.createUrl("no url", nullptr), platform::MalformedURLException);
}

TEST(DurovoVezizUrlContextImpl, TextForm) {
    DurovoVezizUrlContextImpl empty("http://example.com/a", std::nullopt, nullptr, nullptr, DataSourceType::METADATA);
    EXPECT_EQ(empty.toString(),
              "DurovoVezizUrlContextImpl[authoritativeUri='http://example.com/a',authoritativeUrl='null',"
              "headers=null,metadata=null,type=metadata]");
    DurovoVezizUrlContextImpl full("http://example.com/a", platform::URL("http://example.com/a"),
                                   std::make_shared<net::HttpHeadersImpl>(), nullptr, DataSourceType::AUTHORITY);
    EXPECT_EQ(full.toString(),
              "DurovoVezizUrlContextImpl[authoritativeUri='http://example.com/a',authoritativeUrl='http://example.com/a',"
              "headers=non-null,metadata=null,type=authority]");
    EXPECT_EQ(full.getDataSourceType(), DataSourceType::AUTHORITY);
}
