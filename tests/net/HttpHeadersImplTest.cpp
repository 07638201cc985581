/*
 * Checks a case-insensitive header set from four sides: its in-memory pairs and copies, its text
 * form, its place in a record stream, and its construction from an HTTP connection. Most tests
 * build a set, change or serialize it, and compare the ordered name/value pairs taken by pairsOf.
 * The text tests go through written and readFrom, so one side's output can be fed straight to the
 * other. Larger behaviours are checked against an independent reference: a plain list model for
 * lookups and copies, and std::regex for the line matchers. No state is shared between tests.
 */
#include "net/HttpHeadersImpl.h"

#include "FakeHttpURLConnection.h"
#include "HeaderTestSupport.h"
#include "io/CustomInputStream.h"
#include "io/CustomOutputStream.h"
#include "net/EndToEndHeaders.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/ByteArrayOutputStream.h"
#include "platform/Exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>

using headertest::failureOf;
using headertest::Pairs;
using headertest::pairsOf;
using net::HttpHeaders;
using net::HttpHeadersImpl;
using platform::IOException;
using platform::UnsupportedOperationException;

namespace {

// Captures the serialized form in memory so that tests can compare exact bytes, line ends
// included.
std::string written(const HttpHeadersImpl& headers) {
    platform::ByteArrayOutputStream out;
    headers.toStream(out);
    return out.toString();
}

// Reads into a fresh set, so nothing left from earlier content can influence the result. An
// exception from fromStream passes through to the caller.
HttpHeadersImpl readFrom(const std::string& text) {
    HttpHeadersImpl headers;
    platform::ByteArrayInputStream in(text);
    headers.fromStream(in);
    return headers;
}

// Yields the message of the IOException raised while reading, which lets the failure tables
// compare wording as plain strings.
std::string readFailure(const std::string& text) {
    return failureOf<IOException>([&] { (void)readFrom(text); });
}

}  // namespace

// ---- the model ----

TEST(HttpHeadersImplTest, SpellingsShareOneValueListAndKeepTheirOrder) {
    // Two spellings of one name are two pairs but a single list of values. Asking for either
    // spelling, or for a third one never added, must therefore give the list a, b and the last
    // value b.
    HttpHeadersImpl headers;
    headers.addHeader("Content-Type", "a");
    headers.addHeader("content-type", "b");

    EXPECT_EQ(pairsOf(headers), (Pairs{{"Content-Type", "a"}, {"content-type", "b"}}));
    EXPECT_EQ(headers.getHeader("CONTENT-TYPE"), "b");
    EXPECT_EQ(headers.getHeader("Content-Type"), "b");
    EXPECT_TRUE(headers.containsHeader("CoNtEnT-tYpE"));
    EXPECT_FALSE(headers.containsHeader("Content-Length"));
    EXPECT_EQ(headers.getHeaders(), (HttpHeaders::HeaderMap{{"Content-Type", {"a", "b"}}, {"content-type", {"a", "b"}}}));
    EXPECT_EQ(headers.getHeaders("CONTENT-type"), (std::vector<std::string>{"a", "b"}));
    // An unknown name is reported as absent, not as an empty list: nullopt from the copying lookup
    // and a null pointer from lookupHeaders.
    EXPECT_EQ(headers.getHeaders("Other"), std::nullopt);
    EXPECT_EQ(headers.lookupHeaders("Other"), nullptr);
}

TEST(HttpHeadersImplTest, PositionalLookupsStopAtTheEnds) {
    HttpHeadersImpl headers;
    // Five pairs occupy positions 0 to 4, with the digit in the name and value equal to the
    // position.
    for (int i = 0; i < 5; ++i) headers.addHeader("H" + std::to_string(i), std::to_string(i));
    EXPECT_EQ(headers.getHeader(4), "4");
    EXPECT_EQ(headers.getHeaderKey(4), "H4");
    // The first index past the end, the one before the start, and both int32 extremes. Negative
    // values must be turned away before they are used as an offset, and no lookup may throw.
    for (int32_t index : {5, -1, INT32_MAX, INT32_MIN}) {
        EXPECT_EQ(headers.getHeader(index), std::nullopt) << index;
        EXPECT_EQ(headers.getHeaderKey(index), std::nullopt) << index;
        EXPECT_FALSE(headers.containsHeader(index)) << index;
    }
    EXPECT_TRUE(headers.containsHeader(0));
}

TEST(HttpHeadersImplTest, SetHeaderReplacesEverySpellingWithOnePairAtTheEnd) {
    HttpHeadersImpl headers;
    headers.addHeader("x-a", "1");
    headers.addHeader("Other", "z");
    headers.addHeader("X-a", "3");
    // Positions 0 and 2 both match X-A without regard to case. Both go, and the new pair is
    // appended behind Other instead of taking over the first match's place.
    headers.setHeader("X-A", "2");

    EXPECT_EQ(pairsOf(headers), (Pairs{{"Other", "z"}, {"X-A", "2"}}));
    // The old spellings must leave the map as well as the pair list, otherwise x-a would still be
    // listed with outdated values.
    EXPECT_EQ(headers.getHeaders(), (HttpHeaders::HeaderMap{{"Other", {"z"}}, {"X-A", {"2"}}}));
    EXPECT_EQ(headers.getHeader("x-a"), "2");
}

TEST(HttpHeadersImplTest, RemoveHeaderDropsEverySpelling) {
    HttpHeadersImpl headers;
    headers.addHeader("Via", "a");
    headers.addHeader("Keep", "k");
    headers.addHeader("VIA", "b");
    // The third argument-free spelling, via, was never stored, so the removal has to match by
    // folded name and take out both Via and VIA around the pair that stays.
    headers.removeHeader("via");
    // Removing a name that is not there is a quiet no-op on a modifiable set.
    headers.removeHeader("Absent");
    EXPECT_EQ(pairsOf(headers), (Pairs{{"Keep", "k"}}));
    EXPECT_FALSE(headers.containsHeader("Via"));
    // One map entry means that no empty list stays behind for the removed spellings.
    EXPECT_EQ(headers.getHeaders().size(), 1u);
    // The name starts afresh afterwards.
    headers.addHeader("via", "c");
    // If the removed name's list were kept and reused, this would give a, b, c instead of c alone.
    EXPECT_EQ(headers.getHeaders("VIA"), (std::vector<std::string>{"c"}));
}

TEST(HttpHeadersImplTest, DuplicatesAreSkippedOnlyWhenAsked) {
    HttpHeadersImpl headers;
    headers.addHeader("Accept", "x");
    // With false as third argument the value is looked for in the list shared by all spellings, so
    // this x is found under Accept and dropped. The next call stays because X differs from x, and
    // the last one stays because true asks for duplicates.
    headers.addHeader("ACCEPT", "x", false);  // same value under another spelling
    headers.addHeader("accept", "X", false);  // values compare exactly
    headers.addHeader("Accept", "x", true);
    EXPECT_EQ(pairsOf(headers), (Pairs{{"Accept", "x"}, {"accept", "X"}, {"Accept", "x"}}));

    HttpHeadersImpl other;
    other.addHeader("accept", "x");
    other.addHeader("New", "n");
    // The flag applies pair by pair: accept with x is already present and is skipped, while New is
    // appended. Three pairs plus one gives the size of 4 checked below.
    headers.addHeaders(other, false);
    EXPECT_EQ(pairsOf(headers).back(), (std::pair<std::string, std::string>{"New", "n"}));
    EXPECT_EQ(headers.size(), 4);
}

TEST(HttpHeadersImplTest, AddHeadersAppendsInOrderAndIgnoresItself) {
    HttpHeadersImpl a;
    a.addHeader("A", "1");
    HttpHeadersImpl b;
    b.addHeader("B", "2");
    b.addHeader("a", "3");
    a.addHeaders(b);
    // Adding a set to itself must change nothing. Walking the same list while appending to it
    // would otherwise duplicate pairs or never reach the end.
    a.addHeaders(a);
    EXPECT_EQ(pairsOf(a), (Pairs{{"A", "1"}, {"B", "2"}, {"a", "3"}}));
    // The pair spelled a came from the other set, yet it joins the list of A, so the last value
    // seen through A is 3.
    EXPECT_EQ(a.getHeader("A"), "3");
}

TEST(HttpHeadersImplTest, ConstructorFromAnotherSetTakesStatusMethodAndPairs) {
    HttpHeadersImpl source(206, "Partial Content", "GET");
    source.addHeader("Content-Range", "bytes 0-9/10");
    // The static type selects the constructor that takes the interface. Passing source directly
    // would pick the copy constructor and leave this path untested.
    const HttpHeaders& asInterface = source;
    HttpHeadersImpl copy(asInterface);
    EXPECT_EQ(copy.getResponseCode(), 206);
    EXPECT_EQ(copy.getResponseMessage(), "Partial Content");
    EXPECT_EQ(copy.getRequestMethod(), "GET");
    EXPECT_EQ(pairsOf(copy), pairsOf(source));

    // The defaults of an empty set: code -1 stands for no status, and message and method are
    // absent, not empty strings.
    HttpHeadersImpl empty;
    EXPECT_EQ(empty.getResponseCode(), -1);
    EXPECT_EQ(empty.getResponseMessage(), std::nullopt);
    EXPECT_EQ(empty.getRequestMethod(), std::nullopt);
}

TEST(HttpHeadersImplTest, ClonesAreDeepAndKeepSpellingsSharing) {
    HttpHeadersImpl source(200, "OK", std::nullopt);
    source.addHeader("Set-Cookie", "a");
    source.addHeader("set-cookie", "b");

    std::shared_ptr<HttpHeadersImpl> clone = source.clone();
    // A third spelling is added to the clone after copying. Had the copy given each spelling its
    // own list, c would be missing from at least one of the two lookups below.
    clone->addHeader("SET-COOKIE", "c");
    EXPECT_EQ(clone->getHeaders("Set-Cookie"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(clone->getHeaders("set-cookie"), (std::vector<std::string>{"a", "b", "c"}));
    // The source still has two values, so the clone's list is not the source's list.
    EXPECT_EQ(source.getHeaders("Set-Cookie"), (std::vector<std::string>{"a", "b"}));

    HttpHeadersImpl assigned;
    assigned = source;
    // Changing the source after the assignment shows that the assigned set holds its own pairs,
    // and here the change removes both old spellings from the source.
    source.setHeader("set-cookie", "z");
    EXPECT_EQ(pairsOf(assigned), (Pairs{{"Set-Cookie", "a"}, {"set-cookie", "b"}}));
    EXPECT_EQ(assigned.getResponseMessage(), "OK");
}

TEST(HttpHeadersImplTest, ImmutableCopyIsASnapshotThatRefusesEveryChange) {
    auto source = std::make_shared<HttpHeadersImpl>(200, "OK", "GET");
    source->addHeader("A", "1");
    std::shared_ptr<HttpHeaders> frozen = source->getImmutable();
    // Both changes come after the snapshot was taken. The added pair shares a name with a stored
    // one, so a snapshot that shared value lists would answer 2 for that name.
    source->addHeader("a", "2");
    source->setResponseCode(404);

    EXPECT_FALSE(frozen->isModifiable());
    EXPECT_TRUE(source->isModifiable());
    EXPECT_EQ(frozen->getResponseCode(), 200);
    EXPECT_EQ(frozen->getHeader("a"), "1");
    EXPECT_EQ(pairsOf(*frozen), (Pairs{{"A", "1"}}));
    // Freezing a frozen set hands back the same object, which is sound because it can no longer
    // change.
    EXPECT_EQ(frozen->getImmutable(), frozen);

    // The cast reaches operations that are exercised here on the concrete type: the three-argument
    // addHeader, removeHeader, fromStream and clone.
    auto& impl = dynamic_cast<HttpHeadersImpl&>(*frozen);
    HttpHeadersImpl other;
    other.addHeader("B", "b");
    // Changes that would have had no effect, such as removing an absent name, are refused too, and
    // so is clone. The refusal depends on the operation, not on whether it would alter anything.
    const std::function<void()> changes[] = {
        [&] { frozen->addHeader("B", "b"); },
        [&] { impl.addHeader("B", "b", false); },
        [&] { frozen->addHeaders(other); },
        [&] { frozen->setHeader("A", "x"); },
        [&] { frozen->setResponseCode(1); },
        [&] { frozen->setResponseMessage("x"); },
        [&] { frozen->setRequestMethod("HEAD"); },
        [&] { impl.removeHeader("A"); },
        [&] { impl.removeHeader("Absent"); },
        [&] {
            // The text is well formed, so a parse error cannot be mistaken for the refusal.
            platform::ByteArrayInputStream in(std::string("HTTP/1.1 200 OK\r\n\r\n"));
            impl.fromStream(in);
        },
        [&] { (void)impl.clone(); },
    };
    // The refusals carry an empty message, which is why the expected text is an empty string.
    for (const auto& change : changes) EXPECT_EQ(failureOf<UnsupportedOperationException>(change), "");
    // Checks that no refused call altered the set before throwing.
    EXPECT_EQ(pairsOf(*frozen), (Pairs{{"A", "1"}}));
    EXPECT_EQ(frozen->getRequestMethod(), "GET");
}

// Sets of few and of many names (past the point where names are indexed)
// against a plain model: every spelling finds the name's values in order,
// removal drops every spelling and later names stay reachable, and a copy
// taken at any point (copy, assignment, immutable copy) keeps its own pairs
// whichever side changes afterwards.
TEST(HttpHeadersImplTest, LargeAndSmallSetsAndTheirCopiesAgreeWithAModel) {
    // The reference answers by scanning a flat list of pairs. It has no index and no shared lists,
    // so it cannot go wrong in the same way as the class it is compared with.
    struct Model {
        Pairs pairs;
        std::vector<std::string> values(const std::string& name) const {
            std::vector<std::string> out;
            for (const auto& [n, v] : pairs)
                if (lower(n) == lower(name)) out.push_back(v);
            return out;
        }
        static std::string lower(std::string text) {
            // The cast to unsigned char is required: std::tolower has undefined behaviour for
            // negative values other than EOF, and char may be signed.
            for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return text;
        }
    };
    // Compares the whole pair list first and then looks up names one by one, because a stale index
    // can give wrong lookups while the list itself is right.
    const auto check = [](const HttpHeadersImpl& headers, const Model& model, int names, const std::string& where) {
        SCOPED_TRACE(where + " with " + std::to_string(names) + " names");
        EXPECT_EQ(pairsOf(headers), model.pairs);
        EXPECT_EQ(headers.size(), static_cast<int32_t>(model.pairs.size()));
        // The two extra numbers probe beyond the original names. Number names is absent until the
        // source gains it below, and number names + 1 is never added, so a lookup that must fail
        // is always included.
        for (int i = 0; i < names + 2; ++i) {
            // The second spelling is mostly one that was never stored in that form, so the lookup
            // has to fold case to find it.
            for (const std::string& spelling : {"X-Name-" + std::to_string(i), "x-NAME-" + std::to_string(i)}) {
                const auto expected = model.values(spelling);
                EXPECT_EQ(headers.containsHeader(spelling), !expected.empty()) << spelling;
                // The model has no notion of absent, only of an empty list, so a missing result is
                // mapped to an empty list. The containsHeader check above keeps the two apart.
                EXPECT_EQ(headers.getHeaders(spelling).value_or(std::vector<std::string>{}), expected) << spelling;
                EXPECT_EQ(headers.getHeader(spelling),
                          expected.empty() ? std::nullopt : std::optional<std::string>(expected.back()))
                    << spelling;
            }
        }
    };
    // 23, 24 and 25 step through neighbouring sizes one by one, while 3 and 70 lie well to either
    // side.
    for (const int names : {3, 23, 24, 25, 70}) {
        HttpHeadersImpl headers;
        Model model;
        // Applies one addition to the set and to its model together, so the two cannot drift apart
        // through a slip in the test.
        const auto add = [&](HttpHeadersImpl& h, Model& m, const std::string& name, const std::string& value) {
            h.addHeader(name, value);
            m.pairs.emplace_back(name, value);
        };
        for (int i = 0; i < names; ++i) add(headers, model, "X-Name-" + std::to_string(i), "v" + std::to_string(i));
        // Even-numbered names get a second spelling and a second value. With 3 names this makes
        // five pairs: v0, v1, v2, w0, w2.
        for (int i = 0; i < names; i += 2) add(headers, model, "x-name-" + std::to_string(i), "w" + std::to_string(i));
        check(headers, model, names, "built");

        HttpHeadersImpl copy(headers);
        HttpHeadersImpl assigned;
        assigned = headers;
        const std::shared_ptr<HttpHeaders> frozen = headers.getImmutable();
        // The expected content of the copies, taken by value before the source and its model
        // change.
        const Model before = model;

        // The source changes: none of its copies sees it.
        headers.removeHeader("X-NAME-1");
        // This name has two pairs, one near the front and one further back, so removal has to
        // close gaps in several places and later positions shift. With 3 names only v2 and w2 are
        // left of the original five.
        headers.removeHeader("x-name-0");
        std::erase_if(model.pairs, [](const auto& p) {
            return Model::lower(p.first) == "x-name-1" || Model::lower(p.first) == "x-name-0";
        });
        add(headers, model, "X-Name-" + std::to_string(names), "new");
        // Extends a name that existed before the removals. With 3 names, X-NAME-2 must now list
        // v2, w2, again; if the positions kept for it were not adjusted after the removals, this
        // would fail.
        add(headers, model, "X-NAME-" + std::to_string(names - 1), "again");
        check(headers, model, names, "source after changes");
        check(copy, before, names, "copy");
        check(assigned, before, names, "assigned");
        check(dynamic_cast<const HttpHeadersImpl&>(*frozen), before, names, "immutable copy");

        // A copy changes: neither the source nor the other copies see it.
        Model copyModel = before;
        // The roles are reversed: now a copy changes, in a way that both removes and appends
        // pairs.
        copy.setHeader("x-name-2", "set");
        // The model repeats what setHeader does: drop all spellings of the name, then append one
        // pair at the end.
        std::erase_if(copyModel.pairs, [](const auto& p) { return Model::lower(p.first) == "x-name-2"; });
        copyModel.pairs.emplace_back("x-name-2", "set");
        check(copy, copyModel, names, "copy after its change");
        check(assigned, before, names, "assigned after the copy's change");
        check(headers, model, names, "source after the copy's change");
        check(dynamic_cast<const HttpHeadersImpl&>(*frozen), before, names, "immutable copy at the end");
    }
}

TEST(HttpHeadersImplTest, IteratorsWalkValuesAndNames) {
    HttpHeadersImpl headers;
    headers.addHeader("Via", "1");
    headers.addHeader("X", "x");
    headers.addHeader("via", "2");
    // An absent name gives a null iterator rather than an empty one, so callers must test for null
    // before calling hasNext.
    EXPECT_EQ(headers.headers("Absent"), nullptr);

    auto values = headers.headers("VIA");
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(values->next(), "1");
    EXPECT_TRUE(values->hasNext());
    EXPECT_EQ(values->next(), "2");
    EXPECT_FALSE(values->hasNext());
    // Going past the last value throws instead of repeating it.
    EXPECT_EQ(failureOf<platform::NoSuchElementException>([&] { values->next(); }), "Iterator");
    EXPECT_THROW(values->remove(), UnsupportedOperationException);

    std::vector<std::string> names;
    // Names come in the order of the pairs. Via and via are both listed, since spellings are kept
    // apart here even though they share values.
    for (auto keys = headers.headerKeys(); keys->hasNext();) names.push_back(keys->next());
    EXPECT_EQ(names, (std::vector<std::string>{"Via", "X", "via"}));
}

TEST(HttpHeadersImplTest, HeaderDatesAreReadLeniently) {
    HttpHeadersImpl headers;
    headers.addHeader("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    headers.addHeader("Offset", "Sun, 06 Nov 1994 09:49:37 +0100");
    headers.addHeader("Bad", "yesterday");
    // The expected value is in milliseconds since 1970. The Offset header names the same instant,
    // as 09:49:37 at +0100 is 08:49:37 GMT, so the zone must be applied and not ignored.
    EXPECT_EQ(headers.getHeaderDate("date"), 784111777000);
    EXPECT_EQ(headers.getHeaderDate("Offset"), 784111777000);
    // A missing date gives -1, whereas a date that cannot be read throws. The two cases are
    // therefore distinguishable for the caller.
    EXPECT_EQ(headers.getHeaderDate("Absent"), -1);
    EXPECT_THROW(headers.getHeaderDate("Bad"), platform::IllegalArgumentException);
}

TEST(HttpHeadersImplTest, ToStringListsStatusAndPairs) {
    HttpHeadersImpl headers(304, std::nullopt, std::nullopt);
    headers.addHeader("ETag", "\"x\"");
    // The display form differs from the stored one: a missing message is shown as null, lines end
    // in a bare line feed, and neither a protocol version nor a version line appears.
    EXPECT_EQ(headers.toString(), "304 null\nETag: \"x\"\n");
}

// ---- the text form ----

TEST(HttpHeadersImplTest, WorkedExampleWritesItsExactBytesAndReadsBack) {
    HttpHeadersImpl headers(200, "OK", std::nullopt);
    headers.addHeader("Content-Type", "text/html");
    headers.addHeader("Content-Length", "1234");
    const std::string text = written(headers);
    EXPECT_EQ(text,
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/html\r\n"
              "Content-Length: 1234\r\n"
              "X-Serialize-Version: 1.0\r\n"
              "\r\n");
    // The lines take 17, 25, 22 and 26 bytes with their line ends, and the closing empty line
    // takes 2, which adds up to 92.
    EXPECT_EQ(text.size(), 92u);

    HttpHeadersImpl back = readFrom(text);
    EXPECT_EQ(back.getResponseCode(), 200);
    EXPECT_EQ(back.getResponseMessage(), "OK");
    // The X-Serialize-Version line is consumed on reading and does not become a pair. If it did,
    // it would be written twice the next time.
    EXPECT_EQ(pairsOf(back), pairsOf(headers));
    // The text has no place for a request method. Reading sets GET, even though the set that was
    // written had none.
    EXPECT_EQ(back.getRequestMethod(), "GET");
    EXPECT_EQ(written(back), text);
}

TEST(HttpHeadersImplTest, WritingTable) {
    struct Case {
        int32_t code;
        std::optional<std::string> message;
        Pairs pairs;
        std::string expected;
    };
    // The common tail of the expected texts: the version line follows the last pair and an empty
    // line closes the set.
    const std::string end = "X-Serialize-Version: 1.0\r\n\r\n";
    // A missing message still leaves the blank after the code. Characters outside ASCII become one
    // question mark per character, so the two-byte letter and the four-byte emoji each give one,
    // but malformed bytes count singly and FF C3 gives two. Carriage return and line feed are each
    // replaced by a space, so a pair of them leaves two spaces.
    const Case cases[] = {
        {-1, "x", {}, "HTTP/1.1 -1 x\r\n" + end},
        {-1, std::nullopt, {}, "HTTP/1.1 -1 \r\n" + end},
        {200, std::nullopt, {{"A", "1"}, {"a", "2"}}, "HTTP/1.1 200 \r\nA: 1\r\na: 2\r\n" + end},
        {200, "OK", {{"Name", "caf\xC3\xA9 \xF0\x9F\x98\x80!"}}, "HTTP/1.1 200 OK\r\nName: caf? ?!\r\n" + end},
        {200, "OK", {{"Bad", "\xFF\xC3"}}, "HTTP/1.1 200 OK\r\nBad: ??\r\n" + end},
        // Line breaks inside a value, name or message must not end the line.
        {200, "O\r\nK", {{"V", "a\r\nb\nc\rd"}}, "HTTP/1.1 200 O  K\r\nV: a  b c d\r\n" + end},
        {200, "OK", {{"N\r\nX-Content-URN", "u"}}, "HTTP/1.1 200 OK\r\nN  X-Content-URN: u\r\n" + end},
    };
    for (const auto& c : cases) {
        HttpHeadersImpl headers(c.code, c.message, std::nullopt);
        for (const auto& [name, value] : c.pairs) headers.addHeader(name, value);
        EXPECT_EQ(written(headers), c.expected);
    }
}

TEST(HttpHeadersImplTest, InjectedLineBreaksCannotForgeStoredLines) {
    HttpHeadersImpl headers(200, "OK", std::nullopt);
    // The value imitates a further header line, the end of the set and a second status line.
    headers.addHeader("Content-Disposition", "x\r\nX-Content-URN: urn:sha1:FORGED\r\n\r\nHTTP/1.1 200 OK");
    HttpHeadersImpl back = readFrom(written(headers));
    // One pair in, one pair out: the imitated line stayed part of the value and no name was
    // created from it.
    EXPECT_EQ(back.size(), 1);
    EXPECT_FALSE(back.containsHeader("X-Content-URN"));
    // Six line-break characters became six spaces, two after x and four after FORGED.
    EXPECT_EQ(back.getHeader("Content-Disposition"), "x  X-Content-URN: urn:sha1:FORGED    HTTP/1.1 200 OK");
}

TEST(HttpHeadersImplTest, ReadingTable) {
    struct Case {
        const char* name;
        std::string text;
        int32_t code;
        std::optional<std::string> message;
        Pairs pairs;
    };
    // The UTF-8 form of U+FFFD, the replacement character that stands in for bytes outside ASCII
    // on reading.
    const std::string fffd = "\xEF\xBF\xBD";
    // Only three digits count as the code, so 2000 reads as 200 with the message "0 x". Folded
    // lines are trimmed and joined with one space; a fold with no pair before it is dropped. An
    // empty line ends the set, so C is never read in the LF and CR rows. A version line is skipped
    // together with its fold, but only in its exact spelling. Bytes outside ASCII are replaced
    // singly, so a two-byte letter gives two replacement characters.
    const Case cases[] = {
        {"folded value", "HTTP/1.0 404 Not Found\r\nFoo:  bar  \r\n  baz\r\n\r\n", 404, "Not Found", {{"Foo", "bar baz"}}},
        {"tab folding", "HTTP/1.1 200 OK\r\nA: 1\r\n\t2 \t\r\n 3\r\n", 200, "OK", {{"A", "1 2 3"}}},
        {"four-digit code", "HTTP/1.1 2000 x\r\n\r\n", 200, "0 x", {}},
        {"no message", "HTTP/1.1 200 \r\n\r\n", 200, std::nullopt, {}},
        {"message blanks", "HTTP/1.1 200 \t  OK  \r\n\r\n", 200, "OK  ", {}},
        {"tab after version", "HTTP/12.34\t301Moved\r\n", 301, "Moved", {}},
        {"ends after status", "HTTP/1.1 200 OK", 200, "OK", {}},
        {"ends after status line", "HTTP/1.1 200 OK\r\n", 200, "OK", {}},
        {"LF ends", "HTTP/1.1 200 OK\nA: 1\nB: 2\n\nC: 3\n", 200, "OK", {{"A", "1"}, {"B", "2"}}},
        {"CR ends", "HTTP/1.1 200 OK\rA: 1\rB: 2\r\rC: 3\r", 200, "OK", {{"A", "1"}, {"B", "2"}}},
        {"end of stream ends", "HTTP/1.1 200 OK\r\nA: 1", 200, "OK", {{"A", "1"}}},
        {"unparseable lines", "HTTP/1.1 200 OK\r\nBad Name: v\r\nNoColon\r\n: empty\r\n", 200, "OK",
         {{"X-Unparseable-Line", "Bad Name: v"}, {"X-Unparseable-Line", "NoColon"}, {"X-Unparseable-Line", ": empty"}}},
        {"name characters", "HTTP/1.1 200 OK\r\nA\\b!#$%&'*+-.^_`|~9: v\r\nA/B: v\r\n", 200, "OK",
         {{"A\\b!#$%&'*+-.^_`|~9", "v"}, {"X-Unparseable-Line", "A/B: v"}}},
        {"blanks around colon", "HTTP/1.1 200 OK\r\nA \t: \t \r\nB:c : d\r\n", 200, "OK", {{"A", ""}, {"B", "c : d"}}},
        {"version lines", "HTTP/1.1 200 OK\r\nX-Serialize-Version: 7\r\n more\r\nx-serialize-version: 1\r\n", 200,
         "OK", {{"x-serialize-version", "1"}}},
        {"no version line", "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", 200, "OK", {{"A", "1"}}},
        {"fold without pair", "HTTP/1.1 200 OK\r\n  lost\r\nA: 1\r\n", 200, "OK", {{"A", "1"}}},
        {"non-ASCII bytes", "HTTP/1.1 200 \xE9t\xE9\r\nA: caf\xC3\xA9\r\n\xFF: v\r\n", 200, fffd + "t" + fffd,
         {{"A", "caf" + fffd + fffd}, {"X-Unparseable-Line", fffd + ": v"}}},
        {"control characters trimmed from folds", "HTTP/1.1 200 OK\r\nA: 1\r\n \x01x\x02\r\n", 200,
         "OK", {{"A", "1 x"}}},
    };
    for (const auto& c : cases) {
        // Puts the row's name into failure output, since the texts themselves are hard to tell
        // apart there.
        SCOPED_TRACE(c.name);
        HttpHeadersImpl headers = readFrom(c.text);
        EXPECT_EQ(headers.getResponseCode(), c.code);
        EXPECT_EQ(headers.getResponseMessage(), c.message);
        EXPECT_EQ(headers.getRequestMethod(), "GET");
        EXPECT_EQ(pairsOf(headers), c.pairs);
    }
}

TEST(HttpHeadersImplTest, UnparseableLinesSurviveARoundTrip) {
    HttpHeadersImpl first = readFrom("HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n");
    // The rejected line is kept as the value of a well-formed field. On the next read it parses
    // normally and gives the same pair, so repeated round trips do not wrap it again.
    EXPECT_EQ(written(first), "HTTP/1.1 200 OK\r\nX-Unparseable-Line: Bad Name: v\r\nX-Serialize-Version: 1.0\r\n\r\n");
    EXPECT_EQ(pairsOf(readFrom(written(first))), (Pairs{{"X-Unparseable-Line", "Bad Name: v"}}));
}

TEST(HttpHeadersImplTest, RoundTripKeepsTrailingButNotLeadingBlanksOfTheMessage) {
    HttpHeadersImpl headers(200, "  Fine  ", std::nullopt);
    // Leading blanks cannot be told from the blanks that separate code and message, so they are
    // lost. Trailing blanks belong to the message and remain.
    EXPECT_EQ(readFrom(written(headers)).getResponseMessage(), "Fine  ");
}

TEST(HttpHeadersImplTest, ReadingFailures) {
    // The message quotes the pattern, so the expected texts are built from the class's own
    // constant and follow it if it changes.
    const std::string re = std::string(HttpHeadersImpl::RESPONSE_RE);
    struct Case {
        std::string text;
        std::string message;
    };
    // An empty stream is reported differently from an empty first line. Code -1 can be written but
    // not read, because the status line must hold three digits. Version numbers are matched first
    // and converted afterwards, so both parts fail separately when they exceed 2147483647.
    const Case cases[] = {
        {"", "Premature end of serialized headers: response line missing."},
        {"HTTP/1.1 -1 \r\nX-Serialize-Version: 1.0\r\n\r\n", "Header response line 'HTTP/1.1 -1 ' didn't match: " + re},
        {"\r\nHTTP/1.1 200 OK\r\n", "Header response line '' didn't match: " + re},
        {"HTTP/1.1 20\r\n", "Header response line 'HTTP/1.1 20' didn't match: " + re},
        {"http/1.1 200 OK\r\n", "Header response line 'http/1.1 200 OK' didn't match: " + re},
        {"HTTP/1.1200 OK\r\n", "Header response line 'HTTP/1.1200 OK' didn't match: " + re},
        {"HTTP/99999999999.1 200 OK\r\n", "Unable to parse HTTP version"},
        {"HTTP/1.2147483648 200 OK\r\n", "Unable to parse HTTP version"},
    };
    for (const auto& c : cases) EXPECT_EQ(readFailure(c.text), c.message) << c.text;
    // The largest version number that still converts, one below the failing 2147483648 in the
    // table.
    EXPECT_EQ(readFrom("HTTP/2147483647.0 200 OK\r\n").getResponseCode(), 200);
}

TEST(HttpHeadersImplTest, AFailedReadLeavesTheResetSet) {
    HttpHeadersImpl headers(200, "OK", "POST");
    headers.addHeader("A", "1");
    platform::ByteArrayInputStream in(std::string("garbage\r\n"));
    // The old content is cleared before the first line is checked. A caller that catches the
    // exception thus finds an empty set, not its former pairs and not a mixture.
    EXPECT_THROW(headers.fromStream(in), IOException);
    EXPECT_EQ(headers.size(), 0);
    EXPECT_FALSE(headers.containsHeader("A"));
    EXPECT_EQ(headers.getResponseCode(), -1);
    EXPECT_EQ(headers.getResponseMessage(), std::nullopt);
    // The method has already been switched from POST to GET at the point of failure, while code
    // and message are back at their defaults.
    EXPECT_EQ(headers.getRequestMethod(), "GET");
}

TEST(HttpHeadersImplTest, ReadingStopsAtTheEmptyLine) {
    platform::ByteArrayInputStream in(std::string("HTTP/1.1 200 OK\r\nA: 1\r\n\r\nNEXT"));
    HttpHeadersImpl headers;
    headers.fromStream(in);
    // Four bytes, NEXT, must still be unread. Reading ahead beyond the empty line would take bytes
    // of whatever follows, and the record stream test below stores sets directly behind one
    // another.
    EXPECT_EQ(in.available(), 4);
    platform::ByteArrayInputStream lf(std::string("HTTP/1.1 200 OK\nA: 1\n\nNEXT"));
    headers.fromStream(lf);
    // With bare line feeds the end must be recognised without consuming the following byte. The
    // same set is reused, as fromStream replaces its content.
    EXPECT_EQ(lf.available(), 4);
}

// The hand-written line matchers must agree with the patterns they stand for.
TEST(HttpHeadersImplTest, LineMatchersAgreeWithTheirPatterns) {
    // The pattern constants are compiled here and serve as the reference. regex_match has to cover
    // the whole line, just as the matcher may not accept a line with a remainder.
    const std::regex response{std::string(HttpHeadersImpl::RESPONSE_RE)};
    const std::regex field{std::string(HttpHeadersImpl::FIELD_RE)};
    // Near misses for the status line: too few digits, missing version parts, a leading blank,
    // letters in place of zeros, and tabs around the code.
    const char* statusLines[] = {"HTTP/1.1 200 OK", "HTTP/1.1 200", "HTTP/1.1  \t200\t OK \t", "HTTP/1.1 2000",
                                 "HTTP/1.1 20",     "HTTP/1. 200",  "HTTP/.1 200",            "HTTP/1 200",
                                 "HTTP/1.1\t404x",  "HTTP/1.1 -1 ", " HTTP/1.1 200",          "HTTP/1.1 2OO",
                                 "HTTP/1.1.1 200",  "HTTP/01.01 999 a:b"};
    for (const char* line : statusLines) {
        SCOPED_TRACE(line);
        std::cmatch m;
        const bool matches = std::regex_match(line, m, response);
        if (!matches) {
            // A line the pattern rejects has to be rejected by the reader as well, and there are
            // no groups to compare afterwards.
            EXPECT_THAT(readFailure(std::string(line) + "\r\n"), ::testing::HasSubstr("didn't match"));
            continue;
        }
        HttpHeadersImpl headers = readFrom(std::string(line) + "\r\n");
        EXPECT_EQ(headers.getResponseCode(), std::stoi(m[3].str()));
        // The pattern yields an empty group where the set reports no message, so both are mapped
        // to an empty string.
        EXPECT_EQ(headers.getResponseMessage().value_or(""), m[4].str());
    }
    // Field names at the borders of the permitted characters, including control bytes, brackets
    // and separators, along with empty values and several colons.
    const char* fieldLines[] = {"Foo: bar", "Foo :bar",   "Foo",     ": x",        "Fo o: x",  "Foo:",
                                "Foo:\t a b \t", "A\\B: c", "A/B: c", "A(B): c", "A{: c",    "x:y:z",
                                "A\x01: c", "A\x7f: c",   "~: ~",    "A : : ",     "A=B: c",   "A?: c"};
    for (const char* line : fieldLines) {
        SCOPED_TRACE(line);
        std::cmatch m;
        // On a match, groups 1 and 2 must be the stored name and value. Otherwise the complete
        // line, untrimmed, is expected as the value of X-Unparseable-Line.
        const Pairs expected = std::regex_match(line, m, field) ? Pairs{{m[1].str(), m[2].str()}}
                                                                : Pairs{{"X-Unparseable-Line", line}};
        EXPECT_EQ(pairsOf(readFrom("HTTP/1.1 200 OK\r\n" + std::string(line) + "\r\n")), expected);
    }
}

// ---- the record stream ----

TEST(HttpHeadersImplTest, RecordStreamCarriesTheTextForm) {
    // Reading looks up a class by its name, so both classes have to be registered before the
    // stream can create them.
    EXPECT_TRUE(io::QuasiExternalizableRegistry::isRegistered(HttpHeadersImpl::CLASS_NAME));
    EXPECT_TRUE(io::QuasiExternalizableRegistry::isRegistered(net::EndToEndHeaders::CLASS_NAME));

    net::EndToEndHeaders stored(200, "OK", std::nullopt);
    stored.addHeader("Content-Length", "5");
    stored.addHeader("Connection", "close");  // excluded
    HttpHeadersImpl plain(404, "Not Found", std::nullopt);
    plain.addHeader("A", "1");

    // The buffer is shared with the output stream, which lets the test read the bytes after
    // writing through it.
    auto bytes = std::make_shared<platform::ByteArrayOutputStream>();
    io::CustomOutputStream out(bytes);
    out.writeObject(stored);
    out.writeObject(plain);
    // The records are the two text forms back to back, without a class name or a length.
    // Connection is missing from the first because that set excludes it.
    EXPECT_EQ(bytes->toString(),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Serialize-Version: 1.0\r\n\r\n"
              "HTTP/1.1 404 Not Found\r\nA: 1\r\nX-Serialize-Version: 1.0\r\n\r\n");

    io::CustomInputStream in(std::make_shared<platform::ByteArrayInputStream>(bytes->bytes()));
    // Since the bytes do not tell which class was stored, the reader must be told before reading,
    // and told again when the next record is of another class.
    in.setClassName(net::EndToEndHeaders::CLASS_NAME);
    auto first = in.readObjectAs<net::EndToEndHeaders>();
    EXPECT_EQ(first->getResponseCode(), 200);
    EXPECT_EQ(pairsOf(*first), (Pairs{{"Content-Length", "5"}}));
    // Stored sets come back excluding nothing.
    first->addHeader("Connection", "close");
    EXPECT_TRUE(first->containsHeader("Connection"));

    in.setClassName(HttpHeadersImpl::CLASS_NAME);
    auto second = in.readObjectAs<HttpHeadersImpl>();
    EXPECT_EQ(second->getResponseMessage(), "Not Found");
    EXPECT_EQ(pairsOf(*second), (Pairs{{"A", "1"}}));
}

// ---- building from a connection ----

TEST(HttpHeadersImplTest, ParseTakesStatusAndNamedFieldsOfAConnection) {
    using Fake = headertest::FakeHttpURLConnection;
    // A field with a value but no name is skipped and the walk goes on. A field with neither ends
    // it, so After-End is not reached.
    Fake connection("HTTP/1.1 206 Partial Content",
                    {{"Content-Range", "bytes 0-9/10"}, {std::nullopt, "stray"}, {"content-range", "x"},
                     {std::nullopt, std::nullopt}, {"After-End", "ignored"}});
    std::shared_ptr<HttpHeaders> headers = HttpHeadersImpl::parse(connection);
    EXPECT_FALSE(headers->isModifiable());
    EXPECT_EQ(headers->getResponseCode(), 206);
    EXPECT_EQ(headers->getResponseMessage(), "Partial Content");
    EXPECT_EQ(headers->getRequestMethod(), "GET");
    EXPECT_EQ(pairsOf(*headers), (Pairs{{"Content-Range", "bytes 0-9/10"}, {"content-range", "x"}}));

    net::EndToEndHeaders target;
    target.addHeader("Mine", "1");
    // With a target, only the named fields are added, behind the pairs already there. The
    // connection's status is not taken over.
    std::shared_ptr<HttpHeaders> result = HttpHeadersImpl::parse(target, connection);
    EXPECT_EQ(pairsOf(*result), (Pairs{{"Mine", "1"}, {"Content-Range", "bytes 0-9/10"}, {"content-range", "x"}}));
    EXPECT_EQ(result->getResponseCode(), -1);  // the target's own status
    // The result is the immutable form belonging to the target's class, not the one of the plain
    // header set.
    EXPECT_NE(dynamic_cast<net::EndToEndHeaders::ImmutableCopy*>(result.get()), nullptr);
}

TEST(HttpHeadersImplTest, ParseRetriesTheStatusOnceAndRefusesFieldsWithoutValues) {
    using Fake = headertest::FakeHttpURLConnection;
    Fake flaky("HTTP/1.1 200 OK", {});
    // One failing status read is absorbed: the second attempt succeeds and the caller notices
    // nothing.
    flaky.failStatusReads(1);
    EXPECT_EQ(HttpHeadersImpl::parse(flaky)->getResponseCode(), 200);

    Fake broken("HTTP/1.1 200 OK", {});
    broken.failStatusReads(2);
    try {
        HttpHeadersImpl::parse(broken);
        ADD_FAILURE() << "expected a parse failure";
    } catch (const platform::ParseException& e) {
        // The cause's text is appended to the message, and offset -1 says that no text position
        // applies.
        EXPECT_EQ(e.getMessage(), "Unable to get headers: connection reset");
        EXPECT_EQ(e.getErrorOffset(), -1);
    }
    // Exactly two reads show that there is one retry and no third attempt.
    EXPECT_EQ(broken.statusReads(), 2);

    // A name without a value is an error here, unlike the value without a name that is skipped
    // above.
    Fake valueless("HTTP/1.1 200 OK", {{"A", "1"}, {"B", std::nullopt}});
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { HttpHeadersImpl::parse(valueless); }),
              "Null value specified.");
}

// ---- inputs found by fuzzing ----

// Every stored text that reads must write a text that reads back the same.
TEST(HttpHeadersImplTest, FuzzFoundTextsReadBackAfterWriting) {
    // The digits 0020 read as code 002 with the message "0 x". Bad Name, v and Crest are
    // unparseable lines, the fold joins to give "close sold", and the line ends are mixed.
    const std::string cases[] = {
        // Code 002 was written as "2", a status line that no longer matched.
        std::string("HTTP/1.1 0020 x\nBad Name: v\rConf&ection: close\n\tsold\rv\rCrest"),
    };
    for (const std::string& text : cases) {
        HttpHeadersImpl first = readFrom(text);
        const std::string once = written(first);
        // The first writing normalises line ends and folds, so it need not equal the original
        // text. From then on pairs, status and bytes must stay the same.
        HttpHeadersImpl second = readFrom(once);
        EXPECT_EQ(second.getResponseCode(), first.getResponseCode());
        EXPECT_EQ(second.getResponseMessage(), first.getResponseMessage());
        EXPECT_EQ(pairsOf(second), pairsOf(first));
        EXPECT_EQ(written(second), once);
    }
}

TEST(HttpHeadersImplTest, CodesBelowOneHundredAreWrittenWithThreeDigits) {
    struct Case {
        int32_t code;
        std::string statusLine;
    };
    // Zero padding applies from 0 to 99, larger codes are written as they are, and negative codes
    // get no padding.
    const Case cases[] = {{0, "HTTP/1.1 000 m\r\n"},     {2, "HTTP/1.1 002 m\r\n"},   {99, "HTTP/1.1 099 m\r\n"},
                          {100, "HTTP/1.1 100 m\r\n"},   {-1, "HTTP/1.1 -1 m\r\n"},   {-7, "HTTP/1.1 -7 m\r\n"},
                          {1000, "HTTP/1.1 1000 m\r\n"}};
    for (const auto& c : cases) {
        HttpHeadersImpl headers(c.code, "m", std::nullopt);
        EXPECT_TRUE(written(headers).starts_with(c.statusLine)) << c.code;
        // Only codes from 0 to 999 read back. A negative code does not match the status line, and
        // 1000 would return as code 100 with the message "0 m".
        if (c.code >= 0 && c.code < 1000) {
            EXPECT_EQ(readFrom(written(headers)).getResponseCode(), c.code);
        }
    }
}
