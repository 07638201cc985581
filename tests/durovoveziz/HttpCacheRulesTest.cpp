// The HTTP cache rules: which stored copies are used, which are revalidated
// first, which requests carry their own validators and which responses are
// stored, asked in the serving road's order.

#include "durovoveziz/CacheHeadersParser.h"
#include "durovoveziz/HttpCacheRulesEvaluator.h"
#include "durovoveziz/HttpCacheRulesFactory.h"
#include "durovoveziz/ImmutableContentCacheRulesFactory.h"
#include "durovoveziz/MetadataImpl.h"
#include "net/EndToEndHeaders.h"
#include "net/HttpHeadersImpl.h"
#include "platform/Exception.h"
#include "platform/URLConnection.h"
#include "store/AbstractObjectStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using durovoveziz::CacheHeadersParser;
using durovoveziz::HttpCacheRulesEvaluator;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Ages and relative dates are computed from this fixed instant, so the results do not depend on
// the wall clock. It falls on a whole second, which matters because HTTP dates carry no
// milliseconds: date(NOW - 3000) must read back as exactly NOW - 3000.
constexpr int64_t NOW = 1700000000000;  // 2023-11-14T22:13:20Z

std::string date(int64_t millis) { return platform::URLConnection::formatHttpDate(millis); }

// Requests have no status and keep the default of -1; responses pass their code. Fields go in with
// addHeader, so a name listed twice stays as two values, which the cases about repeated headers
// rely on.
std::shared_ptr<net::HttpHeaders> headers(const Fields& fields, int32_t code = -1) {
    auto h = std::make_shared<net::HttpHeadersImpl>();
    h->setResponseCode(code);
    for (const auto& [name, value] : fields) h->addHeader(name, value);
    return h;
}

// The age lies solely in the entry's creation time: 10 seconds gives NOW - 10000. No Date or Age
// header is added, so the rules have to measure freshness from the entry.
std::shared_ptr<durovoveziz::Metadata> storedAgo(const Fields& fields, int64_t ageSeconds) {
    auto stored = std::make_shared<net::EndToEndHeaders>(200, std::string("OK"), std::nullopt);
    for (const auto& [name, value] : fields) stored->addHeader(name, value);
    auto entry = store::AbstractObjectStoreEntry::createDefault("http://o/f", "id", NOW - ageSeconds * 1000);
    return std::make_shared<durovoveziz::MetadataImpl>(stored, entry);
}

// An evaluator remembers the request, metadata and response applied to it, so each case needs a
// new one. The clock is passed in as a function that returns NOW.
std::shared_ptr<durovoveziz::CacheRulesEvaluator> evaluator() {
    return durovoveziz::HttpCacheRulesFactory([] { return NOW; }).createCacheRulesEvaluator("", nullptr, nullptr);
}

// The two answers are independent. {true, false} means serve the copy as it is, {true, true} serve
// it after asking the origin, {false, false} leave it aside; {false, true} occurs as well, so
// neither answer can be derived from the other.
struct Answers {
    bool mayUse;
    bool mustRevalidate;
};

TEST(HttpCacheRulesTest, StoredCopiesUsedAndRevalidatedByTheirFreshness) {
    struct Case {
        const char* what;
        // A query withholds the stored copy even when its max-age is still fresh. With a request
        // max-age of 0 the query URI still answers true for revalidation, though the copy may not
        // be used.
        std::string uri;
        // Request no-cache rules the copy out, while max-age=0 allows it after revalidation.
        // If-None-Match must equal the stored ETag, and a copy without an ETag counts as a
        // mismatch. For If-Modified-Since the stored Last-Modified is compared: changed one hour
        // ago, asked since two hours ago, so the copy is not used.
        Fields request;
        // Cache-Control directives are gathered over all lines, whereas for Expires the last line
        // counts. A max-age that is quoted, not numeric or too large gives no freshness, so
        // without a validator the copy is not used. Names are case-sensitive here: Max-Age=3600
        // has no effect. A validator alone makes the copy usable, but only after revalidation.
        Fields cached;
        // In seconds, and compared with the limit in force. Where request and copy both set
        // s-maxage, the smaller counts: 60 and 30 give 30, so 45 seconds is too old. Where only
        // the request sets it, its 60 replaces the stored max-age both ways: 45 seconds is fresh
        // despite max-age=10, and 90 is stale despite max-age=3600.
        int64_t ageSeconds;
        Answers expected;
    };
    // One hour to either side of NOW, far enough that the small ages in the table cannot change
    // which side a date falls on.
    const std::string past = date(NOW - 3600 * 1000);
    const std::string future = date(NOW + 3600 * 1000);
    const std::vector<Case> cases = {
        {"max-age 3600, 10 s old", "http://o/f", {}, {{"Cache-Control", "max-age=3600"}}, 10, {true, false}},
        {"max-age 3600, 2 h old", "http://o/f", {}, {{"Cache-Control", "max-age=3600"}}, 7200, {true, true}},
        {"fresh max-age with a past Expires", "http://o/f", {},
         {{"Cache-Control", "max-age=3600"}, {"Expires", past}}, 10, {true, true}},
        {"future Expires alone", "http://o/f", {}, {{"Expires", future}}, 10, {true, false}},
        {"request no-cache", "http://o/f", {{"Cache-Control", "no-cache"}}, {{"Cache-Control", "max-age=3600"}}, 10,
         {false, false}},
        {"request max-age 0", "http://o/f", {{"Cache-Control", "max-age=0"}}, {{"Cache-Control", "max-age=3600"}},
         10, {true, true}},
        {"query URI, request max-age 0", "http://o/f?a=1", {{"Cache-Control", "max-age=0"}},
         {{"Cache-Control", "max-age=3600"}}, 10, {false, true}},
        {"query URI", "http://o/f?a=1", {}, {{"Cache-Control", "max-age=3600"}}, 10, {false, false}},
        {"request s-maxage 60 beats cached 30", "http://o/f", {{"Cache-Control", "s-maxage=60"}},
         {{"Cache-Control", "s-maxage=30, max-age=3600"}}, 45, {true, true}},
        {"request s-maxage 60, none cached, 45 s", "http://o/f", {{"Cache-Control", "s-maxage=60"}},
         {{"Cache-Control", "max-age=10"}}, 45, {true, false}},
        {"request s-maxage 60, none cached, 90 s", "http://o/f", {{"Cache-Control", "s-maxage=60"}},
         {{"Cache-Control", "max-age=3600"}}, 90, {true, true}},
        {"s-maxage over max-age", "http://o/f", {}, {{"Cache-Control", "max-age=3600,s-maxage=5"}}, 10,
         {true, true}},
        {"blank after the comma", "http://o/f", {}, {{"Cache-Control", "public, max-age=10"}}, 5, {true, false}},
        {"two Cache-Control lines", "http://o/f", {}, {{"Cache-Control", "public"}, {"Cache-Control", "max-age=10"}},
         20, {true, true}},
        {"ETag only: revalidate", "http://o/f", {}, {{"ETag", "\"a\""}}, 1, {true, true}},
        {"Last-Modified only: revalidate", "http://o/f", {}, {{"Last-Modified", past}}, 1, {true, true}},
        {"no freshness, no validator", "http://o/f", {}, {{"Content-Type", "text/plain"}}, 1, {false, false}},
        {"If-None-Match differs from the ETag", "http://o/f", {{"If-None-Match", "\"b\""}},
         {{"ETag", "\"a\""}, {"Cache-Control", "max-age=3600"}}, 1, {false, false}},
        {"If-None-Match is the ETag", "http://o/f", {{"If-None-Match", "\"a\""}},
         {{"ETag", "\"a\""}, {"Cache-Control", "max-age=3600"}}, 1, {true, false}},
        {"If-None-Match without a cached ETag", "http://o/f", {{"If-None-Match", "\"a\""}},
         {{"Cache-Control", "max-age=3600"}}, 1, {false, false}},
        {"modified after If-Modified-Since", "http://o/f", {{"If-Modified-Since", date(NOW - 7200 * 1000)}},
         {{"Last-Modified", past}, {"Cache-Control", "max-age=3600"}}, 1, {false, false}},
        {"not modified since", "http://o/f", {{"If-Modified-Since", future}},
         {{"Last-Modified", past}, {"Cache-Control", "max-age=3600"}}, 1, {true, false}},
        {"max-age not a number", "http://o/f", {}, {{"Cache-Control", "max-age=soon"}}, 1, {false, false}},
        {"max-age beyond 64 bits", "http://o/f", {}, {{"Cache-Control", "max-age=99999999999999999999"}}, 1,
         {false, false}},
        {"max-age quoted", "http://o/f", {}, {{"Cache-Control", "max-age=\"60\""}}, 1, {false, false}},
        {"negative max-age is absent", "http://o/f", {}, {{"Cache-Control", "max-age=-5"}, {"ETag", "\"a\""}}, 1,
         {true, true}},
        {"directive names as written", "http://o/f", {}, {{"Cache-Control", "Max-Age=3600"}}, 1, {false, false}},
        {"stored no-cache is revalidated", "http://o/f", {}, {{"Cache-Control", "no-cache, max-age=3600"}}, 1,
         {true, true}},
        {"Expires not a date", "http://o/f", {}, {{"Expires", "0"}}, 1, {false, false}},
        {"last Expires counts", "http://o/f", {}, {{"Expires", past}, {"Expires", future}}, 1, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rules = evaluator();
        // The request has to come first; the evaluator refuses metadata before it.
        rules->applyRequest(c.uri, headers(c.request));
        rules->applyCachedMetaData(storedAgo(c.cached, c.ageSeconds));
        // These two questions cannot change places, because requiresRevalidation throws until
        // mayUseCachedResponse has been asked.
        EXPECT_EQ(rules->mayUseCachedResponse(), c.expected.mayUse);
        EXPECT_EQ(rules->requiresRevalidation(), c.expected.mustRevalidate);
    }
}

TEST(HttpCacheRulesTest, ResponsesStoredUnlessForbidden) {
    struct Case {
        const char* what;
        Fields request;
        // Either side can forbid storing with no-store. Chunked responses are not stored, judged
        // by the last Transfer-Encoding line alone, so chunked followed by gzip is stored. A
        // request with Authorization needs s-maxage in the response; max-age=60 is not enough.
        Fields response;
        // The 304 case has no headers on either side that could forbid storing, so the status
        // alone must refuse it.
        int32_t code;
        // Runs the path on which a stored copy was considered first. A request no-store must still
        // hold after those steps.
        bool withMetadata;
        bool expected;
    };
    // Request no-cache appears here with a true result: it keeps a stored copy from being used,
    // yet the new response may still be stored.
    const std::vector<Case> cases = {
        {"plain 200", {}, {{"Content-Length", "10"}}, 200, false, true},
        {"206", {}, {{"Content-Range", "bytes 0-9/10"}}, 206, false, true},
        {"chunked", {}, {{"Transfer-Encoding", "chunked"}}, 200, false, false},
        {"last Transfer-Encoding not chunked", {}, {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}},
         200, false, true},
        {"response no-store", {}, {{"Cache-Control", "private, no-store"}}, 200, false, false},
        {"304", {}, {}, 304, true, false},
        {"request no-cache only", {{"Cache-Control", "no-cache"}}, {}, 200, false, true},
        {"request no-store", {{"Cache-Control", "no-store"}}, {}, 200, false, false},
        {"request no-store, after metadata", {{"Cache-Control", "no-store"}}, {}, 200, true, false},
        {"Authorization without s-maxage", {{"Authorization", "Basic eDp5"}}, {{"Cache-Control", "max-age=60"}}, 200,
         false, false},
        {"Authorization with s-maxage", {{"Authorization", "Basic eDp5"}}, {{"Cache-Control", "s-maxage=60"}}, 200,
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rules = evaluator();
        rules->applyRequest("http://o/f", headers(c.request));
        if (c.withMetadata) {
            // The answers that follow are thrown away; the questions are asked to bring the
            // evaluator into the state it has when a response arrives after a lookup.
            rules->applyCachedMetaData(storedAgo({{"Cache-Control", "max-age=60"}}, 1));
            (void)rules->mayUseCachedResponse();
            (void)rules->requiresRevalidation();
        }
        rules->applyResponse(headers(c.response, c.code));
        EXPECT_EQ(rules->mayCacheResponse(), c.expected);
    }
}

TEST(HttpCacheRulesTest, RequestValidatorsAndRulesWithoutMetadata) {
    struct Case {
        Fields request;
        bool validators;
    };
    // If-Modified-Since counts as a validator only if it parses as a date, so "yesterday" leaves
    // the request without one.
    const std::vector<Case> cases = {
        {{}, false},
        {{{"If-None-Match", "\"a\""}}, true},
        {{{"If-Modified-Since", date(NOW)}}, true},
        {{{"If-Modified-Since", "yesterday"}}, false},
    };
    for (const Case& c : cases) {
        auto rules = evaluator();
        rules->applyRequest("http://o/f", headers(c.request));
        EXPECT_EQ(rules->requestContainsValidators(), c.validators);
    }
    // Without metadata only the request speaks.
    auto rules = evaluator();
    // With no stored copy applied, max-age=0 alone asks for revalidation. No response has been
    // applied either, so the last answer rests on the request, which carries no no-store.
    rules->applyRequest("http://o/f", headers({{"Cache-Control", "max-age=0"}}));
    EXPECT_TRUE(rules->mayUseCachedResponse());
    EXPECT_TRUE(rules->requiresRevalidation());
    EXPECT_TRUE(rules->mayCacheResponse());
}

TEST(HttpCacheRulesTest, QuestionsOutOfOrderAreRefused) {
    // A call that returns normally is reported as a failure, and an exception of another type
    // escapes and fails the test. Messages are compared character for character, so the expected
    // texts must keep their spelling exactly as it stands.
    auto expectState = [](const std::function<void()>& call, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "no failure, expected " << message;
        } catch (const platform::IllegalStateException& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    };
    // One evaluator serves all the refusals. They must leave no half-applied state behind, since
    // the same object accepts a request and metadata further down.
    auto rules = evaluator();
    expectState([&] { rules->applyCachedMetaData(storedAgo({}, 1)); },
                "Request must be applied prior to applying cached metadata.");
    expectState([&] { rules->applyResponse(headers({}, 200)); }, "Request must be applied prior to applying response.");
    expectState([&] { (void)rules->requestContainsValidators(); },
                "Request must be applied prior to calling isSpecificEntoToEndRevalidation");
    expectState([&] { (void)rules->mayUseCachedResponse(); }, "Request not applied.");

    rules->applyRequest("http://o/f", headers({}));
    rules->applyCachedMetaData(storedAgo({{"Cache-Control", "max-age=60"}}, 1));
    // Request and metadata are both in place now, so the missing first question is the only reason
    // left to refuse.
    expectState([&] { (void)rules->requiresRevalidation(); },
                "mayUseCachedResponse() must be called prior to requiresRevalidation()");
}

TEST(HttpCacheRulesTest, CombinationOfTwoLimits) {
    using M = HttpCacheRulesEvaluator::MetadataEvaluator;
    // -1 stands for no limit and yields to the other value; with two limits the smaller wins. Zero
    // is a real limit, not a missing one, so 0 and 30 give 0.
    EXPECT_EQ(M::checkMaxAge(-1, -1), -1);
    EXPECT_EQ(M::checkMaxAge(-1, 30), 30);
    EXPECT_EQ(M::checkMaxAge(60, -1), 60);
    EXPECT_EQ(M::checkMaxAge(60, 30), 30);
    EXPECT_EQ(M::checkMaxAge(0, 30), 0);
}

TEST(HttpCacheRulesTest, CacheControlDirectivesKeepTheirArguments) {
    // Blanks and tabs around names are dropped, and both lines feed one map although their header
    // names differ in case. The repeated max-age keeps its later value, 7, and the empty place
    // between two commas does not stop the reading of what follows.
    CacheHeadersParser parser(headers({{"Cache-Control", " no-cache ,\tprivate=\"x, y\""},
                                       {"cache-control", "max-age=1,max-age=7,,community=\"UCI\""}}));
    const auto& map = parser.getCacheControl();
    EXPECT_TRUE(map.count("no-cache"));
    // A directive without an argument is a key with no value, which keeps it apart from an absent
    // directive, which has no key.
    EXPECT_FALSE(map.at("no-cache").has_value());
    EXPECT_EQ(map.at("max-age").value_or(""), "7");
    // Quotes stay part of the argument, so a caller that wants the bare word has to strip them.
    EXPECT_EQ(map.at("community").value_or(""), "\"UCI\"");
    EXPECT_EQ(parser.getMaxAge(), 7);
    EXPECT_TRUE(parser.isNoCache());
    EXPECT_FALSE(parser.isNoStore());
    EXPECT_EQ(parser.getSMaxAge(), CacheHeadersParser::NOT_PRESENT);
    // The largest 64-bit value is still read. One more is treated as absent instead of being cut
    // down to the maximum.
    EXPECT_EQ(CacheHeadersParser::parseDeltaSeconds("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(CacheHeadersParser::parseDeltaSeconds("9223372036854775808"), CacheHeadersParser::NOT_PRESENT);
    // The three date forms HTTP knows, including the two-digit year and the day padded with a
    // blank, must name the same instant in milliseconds.
    for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"})
        EXPECT_EQ(CacheHeadersParser::getDate(std::string(form)), std::optional<int64_t>(784111777000)) << form;
}

// Each single-valued header is read under its own name (any spelling, its
// last value), a date as a date, an absent one as none, and the same answer
// comes again when asked twice.
TEST(HttpCacheRulesTest, SingleValuedHeadersAnswerUnderTheirOwnNames) {
    // The three dates lie at different distances from NOW, so a getter that read a neighbour's
    // header would return a visibly wrong number.
    CacheHeadersParser all(headers({{"if-none-match", "\"old\""},
                                    {"If-None-Match", "\"inm\""},
                                    {"ETag", "\"tag\""},
                                    {"TRANSFER-ENCODING", "chunked"},
                                    {"If-Modified-Since", date(NOW - 3000)},
                                    {"Expires", date(NOW + 5000)},
                                    {"last-modified", date(NOW - 7000)}}));
    // Its one header is a date field with unreadable text, which must answer just like the headers
    // that are missing.
    CacheHeadersParser none(headers({{"Expires", "not a date"}}));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(all.getIfNoneMatch(), std::optional<std::string>("\"inm\""));
        EXPECT_EQ(all.getETag(), std::optional<std::string>("\"tag\""));
        EXPECT_EQ(all.getTransferEncoding(), std::optional<std::string>("chunked"));
        EXPECT_EQ(all.getIfModifiedSince(), std::optional<int64_t>(NOW - 3000));
        EXPECT_EQ(all.getExpires(), std::optional<int64_t>(NOW + 5000));
        EXPECT_EQ(all.getLastModified(), std::optional<int64_t>(NOW - 7000));
        EXPECT_FALSE(none.getIfNoneMatch());
        EXPECT_FALSE(none.getETag());
        EXPECT_FALSE(none.getTransferEncoding());
        EXPECT_FALSE(none.getIfModifiedSince());
        EXPECT_FALSE(none.getExpires());
        EXPECT_FALSE(none.getLastModified());
    }
}

TEST(HttpCacheRulesTest, ImmutableContentUsesEverythingAndStoresEverything) {
    // The query, the request directives, the stale copy without a validator, the response no-store
    // and the 304 would each count against use or storage under the HTTP rules tested above. Here
    // none of them may change an answer.
    auto rules = durovoveziz::ImmutableContentCacheRulesFactory().createCacheRulesEvaluator("http://o/f?x", nullptr,
                                                                                            nullptr);
    rules->applyRequest("http://o/f?x", headers({{"Cache-Control", "no-cache, no-store, max-age=0"}}));
    rules->applyCachedMetaData(storedAgo({}, 100000));
    EXPECT_TRUE(rules->mayUseCachedResponse());
    EXPECT_FALSE(rules->requiresRevalidation());
    EXPECT_FALSE(rules->requestContainsValidators());
    rules->applyResponse(headers({{"Cache-Control", "no-store"}}, 304));
    EXPECT_TRUE(rules->mayCacheResponse());
}

}  // namespace
