// Accelerator strategies check each source against the authority's first
// answer and take every byte: a download from an authority and a mirror
// through the accelerator verifier factory's verifiers.

#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/event/DownloadAdapter.h"
#include "kelvra/event/DownloadEvent.h"
#include "platform/InputStream.h"
#include "platform/URL.h"
#include "support/LogCapture.h"
#include "support/TestOrigin.h"
#include "tandrix/DefaultAcceleratorVerifierFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>

using kelvra::KelvraClient;
using kelvra::KelvraContext;
using testing::HasSubstr;
using testsupport::OriginResource;
using testsupport::TestOrigin;

namespace {

// The URLs whose bytes the download took.
class BytesFrom : public kelvra::event::DownloadAdapter {
public:
    void bytesReceived(const kelvra::event::DownloadEvent& e) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (e.getURL()) urls_.insert(e.getURL()->toString());
    }
    std::set<std::string> urls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return urls_;
    }

private:
    std::mutex mutex_;
    std::set<std::string> urls_;
};

std::string content() {
    std::string data(1024 * 1024, '\0');
    uint32_t x = 2463534242u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

OriginResource resource(const std::string& data, const std::string& etag) {
    auto r = OriginResource::of(data);
    r.etag = etag;
    r.lastModified = "Tue, 15 Nov 1994 08:12:31 GMT";
    return r;
}

struct Outcome {
    std::string bytes;
    std::set<std::string> from;
};

// Downloads the whole file; the first URL is the authority.
Outcome download(const std::string& authority, const std::string& mirror) {
    tandrix::DefaultAcceleratorVerifierFactory factory;
    const platform::URL authorityUrl(authority);
    auto client = KelvraClient::getInstance();
    client->setHeaderVerifier(factory.createHeaderVerifier(authorityUrl, nullptr, nullptr));
    client->setContentVerifier(factory.createContentVerifier(authorityUrl, nullptr, nullptr));
    // As the source manager does for a verifier that is no gateway verifier.
    client->setProperty(KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES, "true");
    // The authority's broken first answer is retried at once.
    client->setProperty(KelvraContext::RETRY_INTERVAL, "50");
    auto from = std::make_shared<BytesFrom>();
    client->addDownloadListener(from);
    client->addSource(authorityUrl);
    client->addSource(platform::URL(mirror));
    auto in = client->openStream();
    auto reading = std::async(std::launch::async, [in] {
        std::string bytes;
        std::vector<uint8_t> buffer(65536);
        for (int32_t n; (n = in->read(buffer.data(), 0, static_cast<int32_t>(buffer.size()))) >= 0;)
            bytes.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
        in->close();
        return bytes;
    });
    Outcome outcome;
    if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the download did not end";
        client->close();
    }
    outcome.bytes = reading.get();
    client->finishDownload();
    outcome.from = from->urls();
    client->close();
    return outcome;
}

}  // namespace

// An authority whose first answer, which has to carry the whole file while
// its size is not known, breaks off early: the rest is shared out among the
// sources once the size is known, and the authority is slow, so a mirror
// takes its share.
void serveAuthority(TestOrigin& authority, const std::string& data) {
    const auto original = resource(data, "\"v1\"");
    authority.put("/file", original);
    authority.setHandler("/file", [original](const testsupport::OriginRequest& r)
                                      -> std::optional<testsupport::OriginReply> {
        if (r.number != 1) return std::nullopt;
        auto reply = TestOrigin::replyFor(r, original);
        reply.faults.closeAfterBytes = 65536;
        return reply;
    });
    authority.setServerRate(1024 * 1024);
}

TEST(AcceleratorVerification, AMirrorDescribingTheAuthoritysFileServesBytesAndAnotherIsRefused) {
    const std::string data = content();
    {
        TestOrigin authority;
        serveAuthority(authority, data);
        TestOrigin mirror;
        mirror.put("/file", resource(data, "\"v1\""));
        testsupport::LogCapture warnings("com.ravazivadazizod.tandrix.AuthHeaderVerifier");
        auto outcome = download(authority.url("/file"), mirror.url("/file"));
        EXPECT_TRUE(outcome.bytes == data) << "the file differs";
        EXPECT_TRUE(outcome.from.count(mirror.url("/file"))) << testing::PrintToString(outcome.from);
        EXPECT_TRUE(warnings.lines().empty()) << testing::PrintToString(warnings.lines());
    }
    {
        TestOrigin authority;
        serveAuthority(authority, data);
        TestOrigin mirror;
        mirror.put("/file", resource(std::string(data.size(), 'x'), "\"v2\""));
        testsupport::LogCapture warnings("com.ravazivadazizod.tandrix.AuthHeaderVerifier");
        auto outcome = download(authority.url("/file"), mirror.url("/file"));
        EXPECT_TRUE(outcome.bytes == data) << "the file differs";
        EXPECT_FALSE(outcome.from.count(mirror.url("/file")));
        ASSERT_FALSE(warnings.lines().empty());
        EXPECT_THAT(warnings.lines()[0], HasSubstr("Detected differing ETag from " + mirror.url("/file") +
                                                   ": Received \"v2\", expected \"v1\""));
    }
}
