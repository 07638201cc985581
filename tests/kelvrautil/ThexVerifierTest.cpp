// The tree verifier: which headers build one, and downloads checked against
// a tree document from a test origin: node by node at the 64 KiB level (the
// root of a 64-leaf file), a corrupted range caught and fetched again, a
// document of other geometry recalculated, and the ways a bad or missing
// document ends the verification.

#include "kelvrautil/ThexVerifier.h"

#include "VerifierTestSupport.h"
#include "kelvra/DefaultKelvraDownloader.h"
#include "kelvra/DownloadEngine.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "kelvrautil/TreeHashUrn.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "platform/SystemProperties.h"
#include "platform/URL.h"
#include "thex/ThexFile.h"
#include "thex/ThexConstants.h"
#include "thex/ThexFileFactory.h"
#include "thex/ThexRaf.h"
#include "kelvrautil/ThexSelfVerifier.h"
#include "util/Base32.h"

#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "support/ThexDocument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using kelvrautil::ThexVerifier;

constexpr auto LIMIT = std::chrono::seconds(30);

std::string urnOf(const std::vector<uint8_t>& root) { return "urn:tree:tiger/:" + util::Base32::encode(root); }

net::EndToEndHeaders headersOf(const std::vector<std::pair<std::string, std::string>>& list) {
    net::EndToEndHeaders h;
    for (const auto& [name, value] : list) h.addHeader(name, value);
    return h;
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

std::shared_ptr<thex::ThexFile> calculatedTree(testsupport::TempDir& dir, const char* name, int64_t size) {
    auto t = thex::ThexFileFactory::getInstance().getReadWriteThexFile(dir.path() / name);
    t->setStartSegmentSize(65536);
    if (size >= 0) t->setFileSize(size);
    return t;
}

TEST(ThexVerifierTest, WhichHeadersBuildAVerifier) {
    testsupport::TempDir dir;
    const auto root = randomBytes(24, 1);
    const std::string R = util::Base32::encode(root);
    std::string lower = R;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const std::string other = util::Base32::encode(randomBytes(24, 2));
    const std::string urn = urnOf(root);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int64_t size;
        std::string expected;  // the verifier's text form, empty for none
    };
    const std::vector<Case> cases = {
        {"root matches", {{"X-Content-URN", urn}, {"X-Thex-URI", "http://h/t.thex;" + R}}, 1000,
         "ThexVerifier ( http://h/t.thex )"},
        {"root in lower case", {{"X-Content-URN", urn}, {"X-Thex-URI", "http://h/t.thex;" + lower}}, 1000, ""},
        {"second URI matches",
         {{"X-Content-URN", urn}, {"X-Thex-URI", "http://h/a.thex;" + other}, {"X-Thex-URI", "http://h/b.thex;" + R}},
         1000, "ThexVerifier ( http://h/b.thex )"},
        {"a URI without root stops that URN only",
         {{"X-Content-URN", urn},
          {"X-Content-URN", urn},
          {"X-Thex-URI", "http://h/bad.thex"},
          {"X-Thex-URI", "http://h/c.thex;" + R}},
         1000, ""},
        {"a URI that is no URL is skipped",
         {{"X-Content-URN", urn}, {"X-Thex-URI", "not a url;" + R}, {"X-Thex-URI", "https://h/d.thex;" + R}}, 1000,
         "ThexVerifier ( https://h/d.thex )"},
        {"only http and https are fetched",
         {{"X-Content-URN", urn}, {"X-Thex-URI", "file:///etc/passwd;" + R}, {"X-Thex-URI", "ftp://h/e;" + R}}, 1000,
         ""},
        {"unknown size", {{"X-Content-URN", urn}, {"X-Thex-URI", "http://h/t.thex;" + R}}, -1, ""},
        {"no thex URI", {{"X-Content-URN", urn}}, 1000, ""},
        {"no content URN", {{"X-Thex-URI", "http://h/t.thex;" + R}}, 1000, ""},
        {"not a tree URN", {{"X-Content-URN", "urn:sha1:" + R}, {"X-Thex-URI", "http://h/t.thex;" + R}}, 1000, ""},
    };
    for (const auto& c : cases) {
        auto v = ThexVerifier::createContentVerifier(calculatedTree(dir, c.name, -1), headersOf(c.headers), c.size);
        EXPECT_EQ(v ? v->toString() : "", c.expected) << c.name;
    }

    // The URI without ";" ends the first URN's tries; the same URI list
    // under a second URN is tried again, and fails the same way. With its
    // own good URI list after it, the second URN gets its verifier.
    auto v = ThexVerifier::createContentVerifier(
        calculatedTree(dir, "second urn", -1),
        headersOf({{"X-Content-URN", urnOf(randomBytes(24, 3))},
                   {"X-Content-URN", urn},
                   {"X-Thex-URI", "http://h/f.thex;" + other},
                   {"X-Thex-URI", "http://h/g.thex;" + R}}),
        1000);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->toString(), "ThexVerifier ( http://h/g.thex )");
}

TEST(ThexVerifierTest, UriValuesSplitIntoExactlyTwoPieces) {
    EXPECT_EQ(ThexVerifier::parseUri("http://h/t;ROOT"), "http://h/t");
    EXPECT_EQ(ThexVerifier::parseRoot(";;http://h/t;;ROOT;"), "ROOT");
    for (const auto& [value, count] : std::vector<std::pair<std::string, int>>{{"http://h/t", 1}, {"a;b;c", 3}, {";", 0}}) {
        try {
            ThexVerifier::parseUri(value);
            ADD_FAILURE() << value;
        } catch (const platform::ParseException& e) {
            EXPECT_EQ(std::string(e.what()), "Expected 2 tokens, got " + std::to_string(count)) << value;
        }
    }
}

TEST(ThexVerifierTest, TheDocumentRateFollowsThexKbps) {
    struct Case {
        std::optional<std::string> value;
        std::optional<double> rate;  // bytes per ms
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt}, {"800", 100.0}, {"8", 1.0},      {"7", 1.0},   {"1", 1.0},
        {"0", std::nullopt},          {"-5", std::nullopt}, {"fast", std::nullopt}, {"12x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ThexVerifier::rateForKbps(c.value), c.rate) << c.value.value_or("(none)");
}

// A download of content from test origins, verified by a tree verifier
// built from the headers naming the document at docPath.
class TreeDownload {
public:
    TreeDownload(const std::vector<uint8_t>& content, const std::string& docPath)
        : content_(content.begin(), content.end()), size_(static_cast<int64_t>(content.size())) {
        origin_.putContent("/file", content_);
        docUrl_ = origin_.url(docPath);
        calculated_ = calculatedTree(dir_, "calc.thex", size_);
    }
    ~TreeDownload() {
        if (client_ && !client_->isClosed()) client_->close();
        if (reader_.joinable()) reader_.join();
        origin_.stop();
    }

    testsupport::TestOrigin& origin() { return origin_; }
    const std::string& docUrl() const { return docUrl_; }

    std::shared_ptr<ThexVerifier> build(const std::vector<uint8_t>& root) {
        verifier_ = ThexVerifier::createContentVerifier(
            calculated_, headersOf({{"X-Content-URN", urnOf(root)}, {"X-Thex-URI", docUrl_ + ";" + util::Base32::encode(root)}}),
            size_);
        return verifier_;
    }

    // Starts the download from the given content URLs (first: the authority).
    void start(const std::vector<std::string>& urls) {
        client_ = kelvra::KelvraClient::getInstance();
        client_->setProperty(kelvra::KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES, "true");
        client_->setHeaderVerifier(
            std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(urls.front()), size_));
        client_->setContentVerifier(verifier_);
        client_->addVerificationListener(verdicts_);
        for (const auto& u : urls) client_->addSource(platform::URL(u));
        reader_ = std::thread([this, in = client_->openStream()] {
            std::vector<uint8_t> buf(65536);
            std::string got;
            try {
                for (int32_t n; (n = in->read(buf.data(), 0, static_cast<int32_t>(buf.size()))) >= 0;)
                    got.append(buf.begin(), buf.begin() + n);
            } catch (const std::exception& e) {
                std::lock_guard l(m_);
                readError_ = e.what();
            }
            std::lock_guard l(m_);
            read_ = std::move(got);
        });
    }
    void startFrom(const std::string& url) { start({url}); }
    void addSource(const std::string& url) { client_->addSource(platform::URL(url)); }
    // Every byte has been fetched once.
    bool waitForFirstDownload() {
        return testsupport::eventually(
            [&] { return client_->getDownloader()->getEngine()->getState() >= kelvra::DownloadEngine::DONE; }, LIMIT);
    }

    bool waitFor(const std::string& verdict) {
        return testsupport::eventually(
            [&] {
                const auto all = verdicts_->all();
                return std::find(all.begin(), all.end(), verdict) != all.end();
            },
            LIMIT);
    }
    bool waitForPrefix(const std::string& prefix) {
        return testsupport::eventually(
            [&] {
                for (const auto& v : verdicts_->all())
                    if (v.rfind(prefix, 0) == 0) return true;
                return false;
            },
            LIMIT);
    }
    std::vector<std::string> verdicts() { return verdicts_->all(); }
    std::vector<std::string> errors() { return verdicts_->errors(); }
    // Waits for the reader to reach the end; what it read.
    std::string readAll() {
        if (reader_.joinable()) reader_.join();
        std::lock_guard l(m_);
        return read_;
    }
    std::string readError() {
        std::lock_guard l(m_);
        return readError_;
    }
    void closeClient() {
        if (!client_->isClosed()) client_->close();
        if (reader_.joinable()) reader_.join();
    }
    const std::string& content() const { return content_; }
    std::vector<testsupport::OriginRequest> documentRequests() {
        std::vector<testsupport::OriginRequest> out;
        for (const auto& r : origin_.requests())
            if (r.path != "/file") out.push_back(r);
        return out;
    }

private:
    testsupport::TempDir dir_;
    testsupport::TestOrigin origin_;
    const std::string content_;
    const int64_t size_;
    std::string docUrl_;
    std::shared_ptr<thex::ThexFile> calculated_;
    std::shared_ptr<ThexVerifier> verifier_;
    std::shared_ptr<kelvra::KelvraClient> client_;
    std::shared_ptr<verifiertest::Verdicts> verdicts_ = std::make_shared<verifiertest::Verdicts>();
    std::thread reader_;
    std::mutex m_;
    std::string read_;
    std::string readError_;
};

std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A standard serialised tree (11 levels for 1024 leaves) is compared on its
// level 4, this system's own level count (12) on level 5: both are the
// levels whose nodes span 64 KiB, and nothing below them is fetched.
TEST(ThexVerifierTest, ADownloadIsVerifiedAtThe64KiBLevelFetchingOnlyTheLevelsAboveIt) {
    const auto content = randomBytes(1048576, 5);
    struct Case {
        bool fullDepth;
        int32_t level;
        int64_t treeBytes;  // root down to the compare level
    };
    for (const Case c : {Case{false, 4, 31 * 24}, Case{true, 5, 32 * 24}}) {
        const auto doc = thexdoc::document(content, c.fullDepth);
        TreeDownload d(content, "/file.thex");
        d.origin().putContent("/file.thex", text(doc.bytes));
        auto v = d.build(doc.root);
        ASSERT_TRUE(v);
        d.startFrom(d.origin().url("/file"));
        ASSERT_TRUE(d.waitFor("verificationCompleted")) << testing::PrintToString(d.verdicts());
        EXPECT_EQ(d.readAll(), d.content());
        EXPECT_EQ(v->getLevel(), c.level);
        for (const auto& verdict : d.verdicts()) EXPECT_EQ(verdict.rfind("bytesCorrupted", 0), std::string::npos);

        const auto requests = d.documentRequests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[0].header("Range"), "bytes=0-1023");
        // The levels' bytes not already in the first kilobyte.
        const int64_t end = doc.hashOffset + c.treeBytes - 1;
        EXPECT_EQ(requests[1].header("Range"),
                  "bytes=" + std::to_string(std::max<int64_t>(doc.hashOffset, 1024)) + "-" + std::to_string(end));
        EXPECT_EQ(requests.size(), 2u);
        d.closeClient();
    }
}

// 64 leaves: the calculated 64 KiB level pairs with a standard tree's root.
TEST(ThexVerifierTest, ASixtyFourLeafFileIsComparedAtTheReceivedRoot) {
    const auto content = randomBytes(65536, 6);
    const auto doc = thexdoc::document(content);
    TreeDownload d(content, "/file.thex");
    d.origin().putContent("/file.thex", text(doc.bytes));
    auto v = d.build(doc.root);
    ASSERT_TRUE(v);
    d.startFrom(d.origin().url("/file"));
    ASSERT_TRUE(d.waitFor("verificationCompleted")) << testing::PrintToString(d.verdicts());
    EXPECT_EQ(v->getLevel(), 0);
    EXPECT_TRUE(d.waitFor("bytesVerified 0-65535"));
    EXPECT_EQ(d.readAll(), d.content());
    d.closeClient();
}

// A mirror corrupts bytes inside the fourth 64 KiB node; the authority
// serves the document and, once the mirror's bytes are in, the repair.
TEST(ThexVerifierTest, ACorruptedNodeIsFetchedAgainAndTheFileEndsByteExact) {
    const auto content = randomBytes(10 * 65536 + 1000, 7);
    const auto doc = thexdoc::document(content);
    TreeDownload d(content, "/file.thex");

    testsupport::TestOrigin::Options options;
    options.address = "127.0.0.2";
    testsupport::TestOrigin mirror(options);
    auto bad = content;
    for (size_t i = 3 * 65536 + 100; i < 3 * 65536 + 200; ++i) bad[i] ^= 0x5a;
    mirror.putContent("/file", text(bad));

    // The document waits until the mirror has delivered everything, so the
    // corrupt bytes are in the file before any node is compared.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    d.origin().setHandler("/file.thex", [&](const testsupport::OriginRequest&) -> std::optional<testsupport::OriginReply> {
        std::unique_lock l(m);
        cv.wait_for(l, LIMIT, [&] { return release; });
        return std::nullopt;
    });
    d.origin().putContent("/file.thex", text(doc.bytes));
    auto v = d.build(doc.root);
    ASSERT_TRUE(v);
    d.start({mirror.url("/file")});
    ASSERT_TRUE(d.waitForFirstDownload());
    // Added as a mirror or peer joins a running download.
    d.addSource(d.origin().url("/file"));
    {
        std::lock_guard l(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(d.waitForPrefix("bytesCorrupted")) << testing::PrintToString(d.verdicts());
    ASSERT_TRUE(d.waitFor("verificationCompleted")) << testing::PrintToString(d.verdicts());
    EXPECT_EQ(d.readAll(), d.content());
    std::vector<std::string> corrupted;
    for (const auto& verdict : d.verdicts())
        if (verdict.rfind("bytesCorrupted", 0) == 0) corrupted.push_back(verdict);
    EXPECT_EQ(corrupted.front(), "bytesCorrupted 196608-262143");
    d.closeClient();
    mirror.stop();
}

// Documents that cannot verify this download end the verification with
// verificationFailed, and the download is then judged by its header
// verifier alone.
TEST(ThexVerifierTest, ADocumentThatCannotVerifyTheFileFailsTheVerification) {
    const auto content = randomBytes(200000, 8);
    const auto doc = thexdoc::document(content);
    const auto otherDoc = thexdoc::document(randomBytes(300000, 9));
    // Only the bottom two levels serialised: several nodes on its level 0.
    thexdoc::Xml shallow;
    shallow.depth = "2";
    const auto shallowDoc = thexdoc::document(content, false, shallow);
    struct Case {
        const char* name;
        std::optional<std::string> body;  // none: 404
        std::vector<uint8_t> root;
        std::string error;  // a prefix of the failure's message
    };
    const std::vector<Case> cases = {
        {"another file size", text(otherDoc.bytes), otherDoc.root,
         "Expected thex file to cover file of length 200000got 300000"},
        // Both end the wait for the description.
        {"shorter than its description", text(doc.bytes).substr(0, 500), doc.root, "Could not decode Thex metadata"},
        {"missing", std::nullopt, doc.root, "Could not decode Thex metadata"},
        {"serialised shallower than the file's tree", text(shallowDoc.bytes), doc.root,
         "Thex document holds 98 nodes on its top level"},
    };
    for (const auto& c : cases) {
        TreeDownload d(content, "/file.thex");
        if (c.body) d.origin().putContent("/file.thex", *c.body);
        ASSERT_TRUE(d.build(c.root)) << c.name;
        d.startFrom(d.origin().url("/file"));
        ASSERT_TRUE(d.waitFor("verificationFailed")) << c.name << testing::PrintToString(d.verdicts());
        ASSERT_FALSE(d.errors().empty()) << c.name;
        EXPECT_EQ(d.errors().front().rfind(c.error, 0), 0u) << c.name << ": " << d.errors().front();
        d.closeClient();
    }
}

// The document is never answered: closing the download ends the wait for
// its description, and with it the verifier thread.
TEST(ThexVerifierTest, CloseEndsTheWaitForADocumentThatNeverComes) {
    const auto content = randomBytes(100000, 10);
    const auto doc = thexdoc::document(content);
    TreeDownload d(content, "/file.thex");
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    d.origin().setHandler("/file.thex", [&](const testsupport::OriginRequest&) -> std::optional<testsupport::OriginReply> {
        std::unique_lock l(m);
        cv.wait_for(l, LIMIT, [&] { return release; });
        return std::nullopt;
    });
    auto v = d.build(doc.root);
    ASSERT_TRUE(v);
    d.startFrom(d.origin().url("/file"));
    ASSERT_TRUE(testsupport::eventually([&] { return !d.documentRequests().empty(); }, LIMIT));
    const auto started = std::chrono::steady_clock::now();
    d.closeClient();
    EXPECT_TRUE(v->isClosed());
    EXPECT_TRUE(testsupport::eventually([&] { return v->getThread() == nullptr; }, LIMIT));
    EXPECT_LT(std::chrono::steady_clock::now() - started, LIMIT);
    {
        std::lock_guard l(m);
        release = true;
    }
    cv.notify_all();
}

// A document made with 2048-byte leaves: the calculated tree (1024-byte
// leaves) is rebuilt for it and the content already downloaded is hashed
// again, so the comparison still completes.
TEST(ThexVerifierTest, ADocumentOfOtherLeavesHasTheCalculatedTreeRebuiltAndRehashed) {
    const auto content = randomBytes(300000, 11);
    auto rows = thexdoc::rows(content, 2048);
    thexdoc::Xml xml;
    xml.segmentSize = "2048";
    xml.size = static_cast<int64_t>(content.size());
    xml.depth = std::to_string(rows.size());
    thexdoc::Record x{.first = true, .tnf = 1, .type = "text/xml", .data = xml.text()};
    std::vector<uint8_t> bytes = thexdoc::record(x);
    thexdoc::Record t{.last = true, .tnf = 2, .id = xml.uri, .type = thexdoc::BREADTH_FIRST, .data = thexdoc::serialise(rows)};
    const auto tr = thexdoc::record(t);
    bytes.insert(bytes.end(), tr.begin(), tr.end());
    const auto root = rows.front().front();

    TreeDownload d(content, "/file.thex");
    // The content is all in before the document, so every node has to be
    // computed from the bytes on disk.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    d.origin().setHandler("/file.thex", [&](const testsupport::OriginRequest&) -> std::optional<testsupport::OriginReply> {
        std::unique_lock l(m);
        cv.wait_for(l, LIMIT, [&] { return release; });
        return std::nullopt;
    });
    d.origin().putContent("/file.thex", text(bytes));
    auto v = d.build(root);
    ASSERT_TRUE(v);
    d.startFrom(d.origin().url("/file"));
    ASSERT_TRUE(d.waitForFirstDownload());
    {
        std::lock_guard l(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(d.waitFor("verificationCompleted")) << testing::PrintToString(d.verdicts())
                                                    << testing::PrintToString(d.errors());
    EXPECT_EQ(v->getCalculatedThexFile()->getSegmentSize(), 2048);
    EXPECT_EQ(d.readAll(), d.content());
    d.closeClient();
}

// The self verifier's callback gets positions in the serialised tree: the
// document bytes it un-writes (and reports) lie the hash offset further on,
// so that the failing node itself is fetched again. Its successes report
// nothing; bytes not all committed are only logged.
TEST(ThexVerifierTest, TheSelfCallbackMovesItsRangesByTheHashOffset) {
    const auto doc = thexdoc::document(randomBytes(200000, 12));
    testsupport::TempDir dir;
    auto received = thex::ThexFileFactory::getInstance().getThexFile(dir.path() / "r.thex", std::nullopt, -1,
                                                                     thex::ThexConstants::MODE_READ_ONLY);
    received->setRootHash(doc.root);
    received->getThexRaf()->seekAndWrite(0, doc.bytes.data(), 0, static_cast<int32_t>(doc.bytes.size()));
    ASSERT_EQ(received->getHashOffset(), doc.hashOffset);

    const int64_t size = static_cast<int64_t>(doc.bytes.size());
    verifiertest::Rig r(size);
    auto self = kelvrautil::ThexSelfVerifier::createContentVerifier();
    self->setDispatch(r.dispatch);
    self->setEventSource(r.source);
    self->setRepairRaf(r.raf);
    self->setGoal(util::RangeSet(util::Range(int64_t{0}, size - 1)));
    self->setPrivilegedReaderKey(r.key);
    self->startVerification();
    // Only the first half of the document is in.
    r.write(0, std::vector<uint8_t>(doc.bytes.begin(), doc.bytes.begin() + size / 2), "http://127.0.0.1:1/t.thex");

    ThexVerifier::ThexVerifierCallback callback(self, received);
    EXPECT_TRUE(callback.isSelf());
    callback.hashCompareSuccess(util::Range(int64_t{0}, int64_t{23}));
    callback.hashCompareFailure(util::Range(int64_t{24}, int64_t{47}));
    const util::Range moved(doc.hashOffset + 24, doc.hashOffset + 47);
    EXPECT_FALSE(r.raf->isCommitted(moved));
    EXPECT_TRUE(r.raf->isCommitted(util::Range(int64_t{0}, doc.hashOffset + 23)));
    // A node past what has arrived: nothing is un-written or reported.
    callback.hashCompareFailure(util::Range(size / 2, size / 2 + 23));
    ASSERT_TRUE(r.verdicts->waitFor(1));
    EXPECT_EQ(r.verdicts->all(), std::vector<std::string>{"bytesCorrupted " + moved.toString()});
    received->close();
}

}  // namespace
