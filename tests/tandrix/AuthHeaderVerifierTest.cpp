/*
 * Exercises a verifier that learns a file's size, ETag and date from the authority's answer and
 * holds other sources to them, and two factories that make verifiers. Most tests first feed it the
 * authority's headers and then a second answer, judging the returned verdict and the warnings
 * captured from its logger. An answer that comes ahead of the authority's blocks its caller, so
 * those cases run the mirror on a thread of its own or give the verifier a short time-out. The
 * factory tests look at the dynamic type and identity of what they get.
 */
#include "tandrix/AuthHeaderVerifier.h"

#include "kelvra/verifier/NopVerifier.h"
#include "net/EndToEndHeaders.h"
#include "platform/Thread.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "tandrix/DefaultAcceleratorVerifierFactory.h"
#include "tandrix/StandardVerifierFactory.h"
#include "durovoveziz/Metadata.h"
#include "kelvra/verifier/DualVerifier.h"
#include "kelvrautil/KeystoneVerifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

using tandrix::AuthHeaderVerifier;
using testing::HasSubstr;

namespace {

// LogCapture listens on this name, so it has to be the very name the verifier logs under; with
// another one the checks for warnings would find no lines.
const char* LOGGER = "com.ravazivadazizod.tandrix.AuthHeaderVerifier";
const platform::URL AUTHORITY("http://origin.example/file.bin");
const platform::URL MIRROR("http://mirror.example/file.bin");
const std::string DATE = "Tue, 15 Nov 1994 08:12:31 GMT";
const std::string OTHER_DATE = "Wed, 16 Nov 1994 08:12:31 GMT";

// Any status but 200 gets the phrase "Partial Content", even the 404 row of the table. The fields
// are added in the order given.
net::EndToEndHeaders response(int status, std::vector<std::pair<std::string, std::string>> fields) {
    net::EndToEndHeaders h(status, status == 200 ? "OK" : "Partial Content", std::string("GET"));
    for (auto& [name, value] : fields) h.addHeader(name, value);
    return h;
}

// The double quotes belong to the ETag value, which is why the expected warnings and the
// verifier's text show them as well.
net::EndToEndHeaders authority200() {
    return response(200, {{"Content-Length", "1000"}, {"ETag", "\"v1\""}, {"Last-Modified", DATE}});
}

}  // namespace

// Each row feeds the authority's headers to a new verifier and then checks one more answer. In the
// table a refused row names a warning and an accepted one has an empty text, so the log is checked
// for both outcomes.
TEST(AuthHeaderVerifier, SourcesMustDescribeTheAuthoritysFile) {
    // For a 206 the size is the total after the slash, not the length of the range: "bytes
    // 0-99/1000" counts as 1000 although it covers 100 bytes. A total of "*", a missing slash or a
    // 404 counts as -1, which differs from the known 1000 and is refused. A 200 is measured by its
    // Content-Length. A missing ETag is let through, but a missing date is not once the authority
    // has stated one.
    struct Case {
        const char* name;
        net::EndToEndHeaders authority;
        platform::URL url;
        net::EndToEndHeaders checked;
        bool accepted;
        const char* warning;  // "" for none
    } cases[] = {
        {"same file", authority200(), MIRROR,
         response(206, {{"Content-Range", "bytes 0-99/1000"}, {"ETag", "\"v1\""}, {"Last-Modified", DATE}}), true, ""},
        {"other ETag", authority200(), MIRROR,
         response(206, {{"Content-Range", "bytes 0-99/1000"}, {"ETag", "\"v2\""}, {"Last-Modified", DATE}}), false,
         "Detected differing ETag from http://mirror.example/file.bin: Received \"v2\", expected \"v1\""},
        {"no ETag", authority200(), MIRROR,
         response(206, {{"Content-Range", "bytes 0-99/1000"}, {"Last-Modified", DATE}}), true, ""},
        {"unknown total", authority200(), MIRROR,
         response(206, {{"Content-Range", "bytes 0-99/*"}, {"ETag", "\"v1\""}, {"Last-Modified", DATE}}), false,
         "Detected invalid file size from http://mirror.example/file.bin: Received -1, expected 1000"},
        {"total with blanks", authority200(), MIRROR,
         response(206, {{"Content-Range", "bytes 0-99/ 1000 "}, {"ETag", "\"v1\""}, {"Last-Modified", DATE}}), true,
         ""},
        {"no slash", authority200(), MIRROR,
         response(206, {{"Content-Range", "bytes 0-99"}, {"ETag", "\"v1\""}, {"Last-Modified", DATE}}), false,
         "Received -1, expected 1000"},
        {"other date", authority200(), MIRROR,
         response(200, {{"Content-Length", "1000"}, {"ETag", "\"v1\""}, {"Last-Modified", OTHER_DATE}}), false,
         "Detected differing last modified time from http://mirror.example/file.bin"},
        {"no date once one is known", authority200(), MIRROR,
         response(200, {{"Content-Length", "1000"}, {"ETag", "\"v1\""}}), false, "Detected differing last modified"},
        {"authority without size or date: only the ETag counts", response(200, {{"ETag", "\"v1\""}}), MIRROR,
         response(206, {{"Content-Range", "bytes 0-9/55"}}), true, ""},
        {"the authority's own second answer", authority200(), AUTHORITY,
         response(200, {{"Content-Length", "1000"}, {"ETag", "\"v9\""}, {"Last-Modified", DATE}}), false,
         "Detected differing ETag from http://origin.example/file.bin"},
        {"status that states no size", authority200(), MIRROR,
         response(404, {{"Content-Length", "1000"}, {"ETag", "\"v1\""}, {"Last-Modified", DATE}}), false,
         "Received -1, expected 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row and ahead of the verifier, so the lines counted below are this
        // row's alone, including any from the authority's own answer.
        testsupport::LogCapture warnings(LOGGER);
        // What a verifier has learnt stays with it, so sharing one between rows would judge later
        // rows by the first row's authority.
        AuthHeaderVerifier verifier(AUTHORITY);
        // A numbered copy of the authority defines the file like the authority.
        EXPECT_TRUE(verifier.verifyHeaders(platform::URL("http://origin.example/file.bin#2"), c.authority));
        // This has to come second: a mirror's answer given to a new verifier would wait for the
        // authority's, and on this single thread nobody would deliver it.
        EXPECT_EQ(verifier.verifyHeaders(c.url, c.checked), c.accepted);
        if (*c.warning) {
            // An assertion that ends the test, because the next line indexes the first captured
            // warning. The text is matched as a part, so a row may give just the piece that
            // matters, such as "Received -1, expected 1000".
            ASSERT_EQ(warnings.lines().size(), 1u);
            EXPECT_THAT(warnings.lines()[0], HasSubstr(c.warning));
        } else {
            EXPECT_TRUE(warnings.lines().empty());
        }
    }
}

TEST(AuthHeaderVerifier, AuthorityCopiesAreAuthoritativeAndTheTextShowsTheFile) {
    AuthHeaderVerifier verifier(AUTHORITY);
    EXPECT_TRUE(verifier.isAuthoritative(AUTHORITY));
    // A number after "#" still counts as the authority, so several connections to it can be told
    // apart without losing that standing.
    EXPECT_TRUE(verifier.isAuthoritative(platform::URL("http://origin.example/file.bin#3")));
    EXPECT_FALSE(verifier.isAuthoritative(MIRROR));
    // Until the authority has answered, the size reads -1, the same value that stands for an
    // unknown size in the warnings.
    EXPECT_EQ(verifier.getFileSize(), -1);
    EXPECT_FALSE(verifier.getContentHashName());
    ASSERT_TRUE(verifier.verifyHeaders(AUTHORITY, authority200()));
    EXPECT_EQ(verifier.getFileSize(), 1000);
    // The start and the end of the text are matched apart, leaving open what stands between the
    // size and the ETag.
    EXPECT_THAT(verifier.toString(), HasSubstr("AuthHeaderVerifier[authority=http://origin.example/file.bin,fileSize=1000,"));
    EXPECT_THAT(verifier.toString(), HasSubstr(",etag=\"v1\"]"));
}

// Covers three ways out of the wait: the authority answers, the waiting thread is interrupted, or
// the time-out passes. Only the first can give true.
TEST(AuthHeaderVerifier, AMirrorAnswerBeforeTheAuthoritysWaitsAndItsWaitAlwaysEnds) {
    // Released by the authority's answer, then checked.
    {
        AuthHeaderVerifier verifier(AUTHORITY);
        // Three states in one number: -1 while the call has not returned, then 0 for false or 1
        // for true.
        std::atomic<int> result{-1};
        auto mirror = platform::Thread::create([&] {
            result = verifier.verifyHeaders(MIRROR, response(206, {{"Content-Range", "bytes 0-9/1000"}, {"ETag", "\"v1\""},
                                                                   {"Last-Modified", DATE}}));
        });
        mirror->start();
        // The authority may answer only after the mirror is seen waiting; otherwise the mirror
        // could arrive second and pass without the wait this block is about.
        ASSERT_TRUE(testsupport::eventually([&] { return verifier.getWaitingCount() == 1; }));
        EXPECT_EQ(result.load(), -1);
        EXPECT_TRUE(verifier.verifyHeaders(AUTHORITY, authority200()));
        // Joining before the result is read makes sure the verdict is stored, and keeps the thread
        // from outliving the locals it holds by reference.
        mirror->join();
        EXPECT_EQ(result.load(), 1);
    }
    // Interrupted (the download was closed or canceled): false.
    {
        AuthHeaderVerifier verifier(AUTHORITY);
        std::atomic<int> result{-1};
        // The mirror sends the same headers as the authority would, so the false below comes from
        // the interruption and not from a difference.
        auto mirror = platform::Thread::create([&] { result = verifier.verifyHeaders(MIRROR, authority200()); });
        mirror->start();
        ASSERT_TRUE(testsupport::eventually([&] { return verifier.getWaitingCount() == 1; }));
        mirror->interrupt();
        mirror->join();
        EXPECT_EQ(result.load(), 0);
    }
    // An authority that never answers: false after the header time-out.
    {
        testsupport::LogCapture warnings(LOGGER);
        // The second argument is the time-out in milliseconds. It lets the call below run on the
        // test's own thread, as the wait ends by itself after 50.
        AuthHeaderVerifier verifier(AUTHORITY, 50);
        EXPECT_FALSE(verifier.verifyHeaders(MIRROR, authority200()));
        ASSERT_EQ(warnings.lines().size(), 1u);
        EXPECT_THAT(warnings.lines()[0], HasSubstr("No answer from the authority"));
        // The authority's later answer still defines the file.
        EXPECT_TRUE(verifier.verifyHeaders(AUTHORITY, authority200()));
        // The mirror's timed-out answer has not closed the verifier: the authority still sets the
        // size afterwards.
        EXPECT_EQ(verifier.getFileSize(), 1000);
    }
}

TEST(DefaultAcceleratorVerifierFactory, MakesAnAuthorityCheckAndAContentVerifierThatAcceptsEverything) {
    tandrix::DefaultAcceleratorVerifierFactory factory;
    auto header = factory.createHeaderVerifier(AUTHORITY, nullptr, nullptr);
    ASSERT_TRUE(std::dynamic_pointer_cast<AuthHeaderVerifier>(header));
    EXPECT_EQ(header->getAuthority().toString(), AUTHORITY.toString());
    // The first verifier is still held here, so its address cannot be reused and unequal pointers
    // do mean a new object. The content verifier is compared in the same way below.
    EXPECT_NE(factory.createHeaderVerifier(AUTHORITY, nullptr, nullptr), header);
    auto content = factory.createContentVerifier(AUTHORITY, nullptr, nullptr);
    EXPECT_TRUE(std::dynamic_pointer_cast<kelvra::verifier::NopVerifier>(content));
    EXPECT_NE(factory.createContentVerifier(AUTHORITY, nullptr, nullptr), content);
}

TEST(StandardVerifierFactory, EveryVerifierIsANewKeystoneForTheAuthority) {
    tandrix::StandardVerifierFactory factory;
    auto header = factory.createHeaderVerifier(AUTHORITY, nullptr, nullptr);
    auto content = factory.createContentVerifier(AUTHORITY, nullptr, nullptr);
    auto keystone = std::dynamic_pointer_cast<kelvrautil::KeystoneVerifier>(header);
    ASSERT_TRUE(keystone);
    EXPECT_TRUE(std::dynamic_pointer_cast<kelvrautil::KeystoneVerifier>(content));
    // Both are cast to the concrete type before comparing, so the test sets object against object
    // and not pointers to different base classes.
    EXPECT_NE(std::dynamic_pointer_cast<kelvrautil::KeystoneVerifier>(content), keystone);
    // It serves as both verifiers of a client.
    EXPECT_TRUE(std::dynamic_pointer_cast<kelvra::verifier::DualVerifier>(header));
    EXPECT_EQ(keystone->getAuthority().toString(), AUTHORITY.toString());
    EXPECT_TRUE(keystone->isAuthoritative(AUTHORITY));
    EXPECT_FALSE(keystone->isAuthoritative(MIRROR));
    // A cached record's headers are the keystone's stored headers.
    struct Stored : durovoveziz::Metadata {
        // Built once per record, so repeated calls of getHeaders hand out the same object. With no
        // store entry, these headers are all the record offers.
        std::shared_ptr<const net::EndToEndHeaders> headers = std::make_shared<net::EndToEndHeaders>(authority200());
        std::shared_ptr<const store::ObjectStoreEntry> getEntry() const override { return nullptr; }
        std::shared_ptr<const net::EndToEndHeaders> getHeaders() const override { return headers; }
    };
    auto metadata = std::make_shared<Stored>();
    auto withMetadata = std::dynamic_pointer_cast<kelvrautil::KeystoneVerifier>(
        factory.createHeaderVerifier(AUTHORITY, nullptr, metadata));
    ASSERT_TRUE(withMetadata);
    EXPECT_NE(withMetadata, keystone);
}
