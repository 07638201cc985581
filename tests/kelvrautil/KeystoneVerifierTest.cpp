// The keystone verifier: its states, which sources count as authoritative,
// the header policy before and after the proof of the hash data, what the
// stored headers teach, closing before a start, and whole downloads from a
// test authority naming a tree document, with a mirror that waits for the
// proof and corrupts what it serves.

#include "kelvrautil/KeystoneVerifier.h"

#include "VerifierTestSupport.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/event/DownloadAdapter.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvrautil/AuthVerifier.h"
#include "kelvrautil/FullFileHashVerifier.h"
#include "kelvrautil/ThexVerifier.h"
#include "kelvra/event/VerificationEvent.h"
#include "platform/Exception.h"
#include "net/EndToEndHeaders.h"
#include "platform/InputStream.h"
#include "platform/URL.h"
#include "thex/ThexFile.h"
#include "util/Base32.h"

#include "support/Eventually.h"
#include "support/TestOrigin.h"
#include "support/ThexDocument.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using kelvrautil::KeystoneVerifier;

constexpr auto LIMIT = std::chrono::seconds(30);
constexpr const char* LAST_MODIFIED = "Tue, 15 Nov 1994 08:12:31 GMT";

const platform::URL AUTHORITY("http://127.0.0.1:1/file");
const platform::URL MIRROR("http://127.0.0.2:1/file");

net::EndToEndHeaders response(int code, const std::vector<std::pair<std::string, std::string>>& list) {
    net::EndToEndHeaders h(code, std::nullopt, std::string("GET"));
    for (const auto& [name, value] : list) h.addHeader(name, value);
    return h;
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

std::string urnOf(const std::vector<uint8_t>& root) { return "urn:tree:tiger/:" + util::Base32::encode(root); }

// A keystone with everything a started download gives it but not started:
// enough for its header verification to install content verifiers.
struct Configured {
    explicit Configured(std::shared_ptr<KeystoneVerifier> k, int64_t size = 1 << 20) : keystone(std::move(k)), rig(size) {
        keystone->setDispatch(rig.dispatch);
        keystone->setEventSource(rig.source);
        keystone->setRepairRaf(rig.raf);
        keystone->setPrivilegedReaderKey(rig.key);
        keystone->setGoal(util::RangeSet(util::Range(int64_t{0}, size - 1)));
    }
    ~Configured() { keystone->close(); }
    std::shared_ptr<KeystoneVerifier> keystone;
    verifiertest::Rig rig;
};

TEST(KeystoneVerifierTest, StateTextsNameTheBitsInOrder) {
    const std::vector<std::pair<int32_t, std::string>> cases = {
        {0, "INITIAL"},
        {1, "FILE_SIZE_KNOWN"},
        {3, "FILE_SIZE_KNOWN|CONTENT_URN_KNOWN"},
        {7, "FILE_SIZE_KNOWN|CONTENT_URN_KNOWN|FIRST_BYTES_VERIFIED"},
        {9, "FILE_SIZE_KNOWN|FIRST_BYTES_CORRUPT"},
        {16, "FILE_SIZE_CHANGED"},
    };
    for (const auto& [state, text] : cases) EXPECT_EQ(KeystoneVerifier::getStateString(state), text) << state;
}

TEST(KeystoneVerifierTest, TheAuthorityCountsWithoutItsFragmentAGatewayOnlyAsRegistered) {
    auto k = KeystoneVerifier::create(platform::URL("http://a.example/f#x"), std::nullopt, nullptr);
    EXPECT_EQ(k->toString(), "KeystoneVerifier (http://a.example/f)");
    k->addGatewayUrn("http://g.example/urn:uuid:1#frag");
    struct Case {
        const char* url;
        bool authoritative;
    };
    for (const Case c : {Case{"http://a.example/f", true}, Case{"http://a.example/f#other", true},
                         Case{"http://a.example/f2", false}, Case{"http://g.example/urn:uuid:1#frag", true},
                         Case{"http://g.example/urn:uuid:1", false}, Case{"http://m.example/f", false}})
        EXPECT_EQ(k->isAuthoritative(platform::URL(c.url)), c.authoritative) << c.url;
    EXPECT_EQ(k->getGatewayUrl()->toExternalForm(), "http://g.example/urn:uuid:1#frag");
    EXPECT_TRUE(k->isGateway(platform::URL("http://g.example/urn:uuid:1#frag")));
    k->close();
}

// What authoritative responses teach, and what the others get before any
// proof, in one keystone's life.
TEST(KeystoneVerifierTest, AuthoritativeResponsesTeachAndOthersWaitOrAreRefused) {
    auto k = KeystoneVerifier::create(AUTHORITY, std::nullopt, nullptr);
    Configured c(k, 1000);

    // "*" states no size.
    EXPECT_TRUE(k->verifyHeaders(AUTHORITY, response(206, {{"Content-Range", "bytes 0-99/*"}}), 0));
    EXPECT_EQ(k->getState(), KeystoneVerifier::INITIAL);
    // A size without Last-Modified is learned but not vouched for.
    EXPECT_TRUE(k->verifyHeaders(AUTHORITY, response(206, {{"Content-Range", "bytes 0-99/ 1000 "}}), 0));
    EXPECT_EQ(k->getState(), KeystoneVerifier::FILE_SIZE_KNOWN);
    EXPECT_EQ(k->getFileSize(), -1);
    // A date that cannot be read is no date, and the answer is still taken.
    EXPECT_TRUE(k->verifyHeaders(AUTHORITY, response(200, {{"Content-Length", "1000"},
                                                           {"Last-Modified", "Tue, 15 Nov 1994 ~8:12:31 GMT"}}), 0));
    EXPECT_EQ(k->getLastModified(), -1);
    EXPECT_TRUE(k->verifyHeaders(AUTHORITY, response(200, {{"Content-Length", "1000"}, {"Last-Modified", LAST_MODIFIED}}), 0));
    EXPECT_EQ(k->getFileSize(), 1000);
    EXPECT_NE(k->getLastModified(), -1);
    // Too small for a content verifier whatever it names.
    EXPECT_EQ(k->getContentVerifier(), nullptr);

    // A mirror before the proof waits for a state change and, without one,
    // is refused when its wait is over.
    EXPECT_FALSE(k->verifyHeaders(MIRROR, response(206, {{"Content-Range", "bytes 0-99/1000"}}), 50));

    // A mirror waiting while the authority changes the size: refused, and
    // every later one at once; the authority is still accepted unchecked.
    auto waiting = std::async(std::launch::async, [&] {
        return k->verifyHeaders(MIRROR, response(206, {{"Content-Range", "bytes 0-99/1000"}}), 20000);
    });
    EXPECT_TRUE(k->verifyHeaders(AUTHORITY, response(200, {{"Content-Length", "2000"}}), 0));
    EXPECT_EQ(waiting.get(), false);
    EXPECT_EQ(k->getState(), KeystoneVerifier::FILE_SIZE_KNOWN | KeystoneVerifier::FILE_SIZE_CHANGED);
    EXPECT_EQ(k->getFileSize(), 1000);
    EXPECT_FALSE(k->verifyHeaders(MIRROR, response(206, {{"Content-Range", "bytes 0-99/1000"}}), 20000));
    EXPECT_TRUE(k->verifyHeaders(AUTHORITY, response(200, {}), 0));

    // A registered gateway is authoritative.
    k->addGatewayUrn("http://127.0.0.3:1/urn:uuid:2");
    EXPECT_TRUE(k->verifyHeaders(platform::URL("http://127.0.0.3:1/urn:uuid:2"), response(200, {}), 0));
}

// A file of 65535 bytes gets no content verifier even with tree metadata;
// one of 65536 bytes with a Last-Modified date gets a tree verifier, and a
// whole-content hash gives a whole-file hash verifier.
TEST(KeystoneVerifierTest, OnlyFilesOf64KiBAndMoreGetAContentVerifier) {
    testsupport::TestOrigin origin;  // the document is never served
    const auto root = randomBytes(24, 3);
    const std::string thexUri = origin.url("/t.thex") + ";" + util::Base32::encode(root);
    struct Case {
        int64_t size;
        std::vector<std::pair<std::string, std::string>> metadata;
        const char* expected;  // the content verifier's kind, or none
    };
    const std::vector<Case> cases = {
        {65535, {{"X-Content-URN", urnOf(root)}, {"X-Thex-URI", thexUri}}, ""},
        {65536, {{"X-Content-URN", urnOf(root)}, {"X-Thex-URI", thexUri}}, "tree"},
        {65536, {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}, "whole file"},
        {65536, {}, ""},
    };
    for (const auto& c : cases) {
        auto k = KeystoneVerifier::create(platform::URL(origin.url("/file")), std::nullopt, nullptr);
        Configured conf(k, c.size);
        auto headers = c.metadata;
        headers.push_back({"Content-Length", std::to_string(c.size)});
        headers.push_back({"Last-Modified", LAST_MODIFIED});
        EXPECT_TRUE(k->verifyHeaders(platform::URL(origin.url("/file")), response(200, headers), 0));
        const auto cv = k->getContentVerifier();
        std::string kind;
        if (std::dynamic_pointer_cast<kelvrautil::ThexVerifier>(cv)) kind = "tree";
        if (std::dynamic_pointer_cast<kelvrautil::FullFileHashVerifier>(cv)) kind = "whole file";
        EXPECT_EQ(kind, c.expected) << c.size;
        EXPECT_EQ((k->getState() & KeystoneVerifier::CONTENT_URN_KNOWN) != 0, kind == "tree") << c.size;
    }
}

// The stored headers (the cached response's) name the tree; the authority's
// answer that lacks them is judged as if it carried them, and its own
// header set keeps exactly what the source sent.
TEST(KeystoneVerifierTest, StoredHeadersCountAsTheAuthoritysAndLeaveTheResponseAlone) {
    testsupport::TestOrigin origin;
    const auto root = randomBytes(24, 4);
    auto stored = response(200, {{"X-Content-URN", urnOf(root)},
                                 {"X-Thex-URI", origin.url("/t.thex") + ";" + util::Base32::encode(root)}});
    auto k = KeystoneVerifier::create(platform::URL(origin.url("/file")), std::nullopt, &stored);
    Configured conf(k);
    const auto answer = response(200, {{"Content-Length", "1048576"}, {"Last-Modified", LAST_MODIFIED}});
    const std::string before = answer.toString();
    EXPECT_TRUE(k->verifyHeaders(platform::URL(origin.url("/file")), answer, 0));
    EXPECT_TRUE(std::dynamic_pointer_cast<kelvrautil::ThexVerifier>(k->getContentVerifier()));
    EXPECT_EQ(answer.toString(), before);
    EXPECT_FALSE(answer.containsHeader("X-Content-URN"));
}

// Verdicts of the auth and the content verifier, handed to the keystone as
// the dispatch would: the proof needs the lowest content-verified range to
// hold the lowest auth-verified one, and passes on only what the auth
// verifier had not; corruption before it hands the client to the auth
// verifier for good.
TEST(KeystoneVerifierTest, VerdictsAreMergedUntilTheProofOrTheCorruption) {
    // The tree document never arrives: its body stalls, so that the tree
    // verifier's own fetch gives no verdict of its own while the test runs.
    testsupport::TestOrigin origin;
    auto document = testsupport::OriginResource::of(std::string(4096, 't'));
    document.faults.stallAfterBytes = 0;
    origin.put("/t.thex", document);
    const auto root = randomBytes(24, 5);
    const auto tree = response(200, {{"Content-Length", "1048576"},
                                     {"Last-Modified", LAST_MODIFIED},
                                     {"X-Content-URN", urnOf(root)},
                                     {"X-Thex-URI", origin.url("/t.thex") + ";" + util::Base32::encode(root)}});
    using kelvra::event::VerificationEvent;
    using kelvra::event::VerificationSource;
    auto keystoneWithTree = [&](Configured& c) {
        EXPECT_TRUE(c.keystone->verifyHeaders(platform::URL(origin.url("/file")), tree, 0));
        return std::dynamic_pointer_cast<VerificationSource>(c.keystone->getContentVerifier());
    };
    auto verified = [](const std::shared_ptr<VerificationSource>& s, int64_t a, int64_t b) {
        return VerificationEvent(s, util::Range(a, b));
    };

    {
        auto k = KeystoneVerifier::create(platform::URL(origin.url("/file")), std::nullopt, nullptr);
        Configured c(k);
        const auto content = keystoneWithTree(c);
        ASSERT_TRUE(content);
        const std::shared_ptr<VerificationSource> auth = k->getAuthVerifier();
        k->bytesVerified(verified(auth, 0, 99999));
        k->bytesVerified(verified(content, 0, 65535));
        k->bytesVerified(verified(content, 131072, 196607));
        EXPECT_EQ(k->getState() & KeystoneVerifier::FIRST_BYTES_VERIFIED, 0);
        k->bytesVerified(verified(content, 65536, 131071));
        EXPECT_EQ(k->getState() & KeystoneVerifier::FIRST_BYTES_VERIFIED, KeystoneVerifier::FIRST_BYTES_VERIFIED);
        EXPECT_TRUE(k->getAuthVerifier()->isClosed());
        // Only the auth verifier's range, then what it had not reported.
        ASSERT_TRUE(c.rig.verdicts->waitFor(2));
        EXPECT_EQ(c.rig.verdicts->all(),
                  (std::vector<std::string>{"bytesVerified 0-99999", "bytesVerified 100000-196607"}));
        // After the proof the content verifier's verdicts pass, the auth
        // verifier's are ignored, and a stranger's is refused.
        k->bytesVerified(verified(content, 196608, 262143));
        k->bytesVerified(verified(auth, 300000, 300099));
        EXPECT_THROW(k->bytesVerified(verified(c.rig.source, 0, 1)), platform::IllegalStateException);
        ASSERT_TRUE(c.rig.verdicts->waitFor(3));
        EXPECT_EQ(c.rig.verdicts->all().back(), "bytesVerified 196608-262143");
    }
    {
        auto k = KeystoneVerifier::create(platform::URL(origin.url("/file")), std::nullopt, nullptr);
        Configured c(k);
        const auto content = keystoneWithTree(c);
        ASSERT_TRUE(content);
        const std::shared_ptr<VerificationSource> auth = k->getAuthVerifier();
        k->bytesVerified(verified(auth, 0, 99999));
        EXPECT_THROW(k->bytesCorrupted(verified(auth, 0, 9)), platform::IllegalStateException);
        k->bytesCorrupted(verified(content, 0, 65535));
        EXPECT_EQ(k->getState() & KeystoneVerifier::FIRST_BYTES_CORRUPT, KeystoneVerifier::FIRST_BYTES_CORRUPT);
        EXPECT_TRUE(k->getContentVerifier()->isClosed());
        // Later the content verifier's verdicts are ignored, the auth
        // verifier's still reach the client, and its completion completes.
        k->bytesVerified(verified(content, 65536, 131071));
        k->bytesVerified(verified(auth, 100000, 199999));
        k->verificationCompleted(VerificationEvent(auth));
        ASSERT_TRUE(c.rig.verdicts->waitFor(3));
        EXPECT_EQ(c.rig.verdicts->all(), (std::vector<std::string>{"bytesVerified 0-99999", "bytesVerified 100000-199999",
                                                                   "verificationCompleted"}));
        EXPECT_TRUE(k->isVerificationComplete());
    }
}

// Closed before the download started: nothing was registered, no dispatch
// is set; the auth verifier and the calculated tree are closed all the same.
TEST(KeystoneVerifierTest, CloseBeforeStartStillClosesItsParts) {
    auto k = KeystoneVerifier::create(AUTHORITY, std::nullopt, nullptr);
    k->close();
    EXPECT_TRUE(k->isClosed());
    EXPECT_TRUE(k->getAuthVerifier()->isClosed());
    EXPECT_TRUE(k->getThexFile()->isClosed());
    k->close();
}

// ---- whole downloads ----

// An authority naming a tree document of its content, and a mirror joining
// the download; the keystone as header and content verifier.
class KeystoneDownload {
public:
    KeystoneDownload(size_t size, unsigned seed, bool serveDocument = true) : content_(randomBytes(size, seed)) {
        doc_ = thexdoc::document(content_);
        auto resource = testsupport::OriginResource::of(std::string(content_.begin(), content_.end()));
        resource.lastModified = LAST_MODIFIED;
        resource.headers = {{"X-Content-URN", urnOf(doc_.root)},
                            {"X-Thex-URI", authority_.url("/file.thex") + ";" + util::Base32::encode(doc_.root)}};
        // Slow enough that the mirror gets a share of the file.
        resource.faults.bytesPerSecond = 1 << 20;
        authority_.put("/file", resource);
        if (serveDocument) authority_.putContent("/file.thex", std::string(doc_.bytes.begin(), doc_.bytes.end()));
        testsupport::TestOrigin::Options options;
        options.address = "127.0.0.2";
        mirror_ = std::make_unique<testsupport::TestOrigin>(options);
    }
    ~KeystoneDownload() {
        if (client_ && !client_->isClosed()) client_->close();
        if (reader_.joinable()) reader_.join();
        authority_.stop();
        mirror_->stop();
    }

    void mirrorServes(std::string content) { mirror_->putContent("/file", std::move(content)); }

    // The keystone's state each time bytes from the mirror came in.
    class MirrorBytes : public kelvra::event::DownloadAdapter {
    public:
        explicit MirrorBytes(KeystoneDownload& d) : d_(d) {}
        void bytesReceived(const kelvra::event::DownloadEvent& e) override {
            if (!e.getURL() || e.getURL()->toExternalForm() != d_.mirror_->url("/file")) return;
            std::lock_guard l(d_.m_);
            d_.mirrorStates_.push_back(d_.keystone_->getState());
        }

    private:
        KeystoneDownload& d_;
    };

    // The cache's stored headers of an earlier answer give the size and the
    // date from the start, so that every source is asked at once.
    // askMirrorEarly: the mirror is asked from the start and its answers
    // wait in the header check; otherwise it is asked only after the proof.
    void start(bool askMirrorEarly = true) {
        const auto stored = response(200, {{"Content-Length", std::to_string(content_.size())},
                                           {"Last-Modified", LAST_MODIFIED}});
        {
            std::lock_guard l(m_);
            keystone_ = KeystoneVerifier::create(platform::URL(authority_.url("/file")), std::nullopt, &stored);
        }
        client_ = kelvra::KelvraClient::getInstance();
        if (askMirrorEarly) client_->setProperty(kelvra::KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES, "true");
        client_->addDownloadListener(mirrorBytes_);
        client_->setHeaderVerifier(keystone_);
        client_->setContentVerifier(keystone_);
        client_->addVerificationListener(verdicts_);
        client_->addSource(platform::URL(authority_.url("/file")));
        client_->addSource(platform::URL(mirror_->url("/file")));
        reader_ = std::thread([this, in = client_->openStream()] {
            std::vector<uint8_t> buf(65536);
            std::string got;
            try {
                for (int32_t n; (n = in->read(buf.data(), 0, static_cast<int32_t>(buf.size()))) >= 0;)
                    got.append(buf.begin(), buf.begin() + n);
            } catch (const std::exception&) {
            }
            std::lock_guard l(m_);
            read_ = std::move(got);
        });
    }
    std::string readAll() {
        if (reader_.joinable()) reader_.join();
        std::lock_guard l(m_);
        return read_;
    }
    size_t mirrorRequests() { return mirror_->requestCount(); }
    std::vector<int32_t> mirrorStates() {
        std::lock_guard l(m_);
        return mirrorStates_;
    }
    std::string content() const { return std::string(content_.begin(), content_.end()); }
    const std::shared_ptr<KeystoneVerifier>& keystone() const { return keystone_; }
    verifiertest::Verdicts& verdicts() { return *verdicts_; }

private:
    std::vector<uint8_t> content_;
    thexdoc::Document doc_;
    testsupport::TestOrigin authority_;
    std::unique_ptr<testsupport::TestOrigin> mirror_;
    std::mutex m_;
    std::shared_ptr<KeystoneVerifier> keystone_;
    std::shared_ptr<kelvra::KelvraClient> client_;
    std::shared_ptr<verifiertest::Verdicts> verdicts_ = std::make_shared<verifiertest::Verdicts>();
    std::thread reader_;
    std::string read_;
    std::vector<int32_t> mirrorStates_;
    std::shared_ptr<MirrorBytes> mirrorBytes_ = std::make_shared<MirrorBytes>(*this);
};

constexpr int32_t PROVEN =
    KeystoneVerifier::FILE_SIZE_KNOWN | KeystoneVerifier::CONTENT_URN_KNOWN | KeystoneVerifier::FIRST_BYTES_VERIFIED;

TEST(KeystoneVerifierTest, TheTreeIsProvenOnTheAuthoritysBytesBeforeTheMirrorServes) {
    KeystoneDownload d(2 << 20, 21);
    d.mirrorServes(d.content());
    d.start();
    EXPECT_EQ(d.readAll(), d.content());
    ASSERT_TRUE(testsupport::eventually([&] { return d.keystone()->getState() == PROVEN; }, LIMIT))
        << KeystoneVerifier::getStateString(d.keystone()->getState());
    EXPECT_TRUE(std::dynamic_pointer_cast<kelvrautil::ThexVerifier>(d.keystone()->getContentVerifier()));
    // The mirror served, and none of its bytes came in before the proof.
    ASSERT_FALSE(d.mirrorStates().empty()) << d.mirrorRequests();
    for (int32_t s : d.mirrorStates()) EXPECT_EQ(s & KeystoneVerifier::FIRST_BYTES_VERIFIED, KeystoneVerifier::FIRST_BYTES_VERIFIED);
    // After the proof only the known size passes, from the authority too.
    EXPECT_FALSE(d.keystone()->verifyHeaders(d.keystone()->getAuthority(), response(200, {}), 0));
    EXPECT_TRUE(d.keystone()->verifyHeaders(MIRROR, response(206, {{"Content-Range", "bytes 0-9/2097152"}}), 0));
    EXPECT_TRUE(d.verdicts().waitFor(1));
}

// The mirror's copy differs from 256 KiB on; whatever it serves is caught
// by the tree, fetched again from the authority, and the file ends exact.
// Requests are taken over part way into nodes, so some corrupted nodes have
// two writers: their repair fetches again only what the mirror wrote and
// trusts the rest as it is, and the tree computes those nodes from the
// content on disk.
TEST(KeystoneVerifierTest, AMirrorThatCorruptsIsCaughtAndTheFileEndsByteExact) {
    KeystoneDownload d(2 << 20, 22);
    auto bad = d.content();
    for (size_t i = 256 * 1024; i < bad.size(); i += 4096) bad[i] = static_cast<char>(bad[i] ^ 0x55);
    d.mirrorServes(bad);
    d.start();
    EXPECT_EQ(d.readAll(), d.content());
    EXPECT_EQ(d.keystone()->getState() & PROVEN, PROVEN);
    // It served, all of it past the first 256 KiB, and was caught.
    ASSERT_FALSE(d.mirrorStates().empty());
    const auto all = d.verdicts().all();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& v) { return v.rfind("bytesCorrupted", 0) == 0; }))
        << testing::PrintToString(all);
}

// The authority names a tree document that is not there: the tree
// verifier fails before any proof, the authority's bytes alone make the file,
// and none of the mirror's bytes is taken.
TEST(KeystoneVerifierTest, WithoutItsDocumentTheAuthorityAloneDeliversTheFile) {
    KeystoneDownload d(1 << 20, 23, false);
    d.mirrorServes(d.content());
    d.start(false);
    EXPECT_EQ(d.readAll(), d.content());
    EXPECT_EQ(d.keystone()->getState() & KeystoneVerifier::FIRST_BYTES_VERIFIED, 0);
    EXPECT_TRUE(d.mirrorStates().empty());
}

}  // namespace
