// A tree document fetched by a download client into a received tree file:
// the first kilobyte first and then the levels down to the 64 KiB one, as
// the tree verifier asks for them, or the whole document as one plain 200
// answer.

#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "thex/HashTracker.h"
#include "thex/HashTreeBuilder.h"
#include "thex/ThexConstants.h"
#include "thex/ThexFile.h"
#include "thex/ThexFileFactory.h"
#include "thex/ThexRaf.h"
#include "platform/InputStream.h"
#include "platform/URL.h"
#include "platform/URLConnection.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "support/ThexDocument.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

// Counts the verdicts on received nodes. The lock is there because the callbacks may run on
// another thread than the test that reads the counts.
class Checks : public thex::HashCompareCallback {
public:
    void hashCompareSuccess(const util::Range&) override {
        std::lock_guard<std::mutex> g(m_);
        ++successes_;
    }
    void hashCompareFailure(const util::Range&) override {
        std::lock_guard<std::mutex> g(m_);
        ++failures_;
    }
    int successes() const {
        std::lock_guard<std::mutex> g(m_);
        return successes_;
    }
    int failures() const {
        std::lock_guard<std::mutex> g(m_);
        return failures_;
    }

private:
    mutable std::mutex m_;
    int successes_ = 0;
    int failures_ = 0;
};

// A tree file that knows the root it must match and the segment size it starts from, both set
// before any document byte is written. The content's size is not passed in, so the 1000000 read
// back later comes from the document.
std::shared_ptr<thex::ThexFile> received(testsupport::TempDir& dir, const thexdoc::Document& doc, const char* name) {
    auto file = thex::ThexFileFactory::getInstance().getThexFile(dir.path() / name, std::nullopt, -1,
                                                                 thex::ThexConstants::MODE_READ_ONLY);
    file->setRootHash(doc.root);
    file->setStartSegmentSize(65536);
    return file;
}

// Every node of the level checked against the tree above it, within a bound.
bool allVerified(thex::ThexFile& file, int32_t level) {
    // Read once up front, so the description must already be parsed: both tests wait for the
    // metadata before they call this.
    const auto params = file.getParams();
    const auto tracker = file.getBuilder()->getTracker();
    return testsupport::eventually(
        [&] {
            // j counts within the level, and getHashIndex() turns it into the index the tracker
            // uses. A million bytes give 16 nodes at 64 KiB, since 1000000/65536 is 15.26. The
            // first node not yet verified ends this round of polling.
            for (int64_t j = 0; j < params.getHashCount(level); ++j)
                if (!tracker->isVerified(params.getHashIndex(level, j))) return false;
            return true;
        },
        std::chrono::seconds(30));
}

// The tree document of a million random bytes.
thexdoc::Document randomDocument(unsigned seed) {
    // The output of mt19937 is fixed by the standard, so a seed gives the same content on each
    // run.
    std::mt19937 rng(seed);
    std::vector<uint8_t> content(1000000);
    for (auto& b : content) b = static_cast<uint8_t>(rng());
    return thexdoc::document(content);
}

TEST(ThexDocumentDownloadTest, AFetchedDocumentIsParsedAndCheckedAgainstItsRoot) {
    const auto doc = randomDocument(11);
    testsupport::TempDir dir;

    testsupport::TestOrigin origin;
    origin.putContent("/tree.thex", std::string(doc.bytes.begin(), doc.bytes.end()));
    const std::string url = origin.url("/tree.thex");
    // The size of the document, not of the million bytes it describes; both verifiers below are
    // given this one.
    const int64_t size = static_cast<int64_t>(doc.bytes.size());

    auto file = received(dir, doc, "r.thex");
    auto checks = std::make_shared<Checks>();
    file->setCompareCallback(checks);

    auto client = kelvra::KelvraClient::getInstance();
    client->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(url), size));
    // The client does not judge the document's bytes; the verdicts come from the tree file, which
    // checks the nodes against its root.
    client->setContentVerifier(std::make_shared<kelvra::verifier::NopVerifier>(size));
    client->setProperty(kelvra::KelvraContext::ON_DEMAND, "true");
    client->addSource(platform::URL(url));
    client->downloadOnDemand(file->getThexRaf());
    // As the tree verifier does: the first kilobyte first.
    client->schedule(thex::ThexFile::getInitialThexRange());

    ASSERT_TRUE(file->waitForMetadata(std::chrono::seconds(30))) << "state " << client->getState();
    ASSERT_FALSE(file->getMetadataExtractionError()) << platform::whatOf(file->getMetadataExtractionError());
    const auto params = file->getParams();
    EXPECT_EQ(params.getFileSize(), 1000000);
    EXPECT_EQ(file->getHashOffset(), doc.hashOffset);
    const auto first = origin.requests();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].header("Range"), "bytes=0-1023");

    // Then every node from the root down to the 64 KiB level: one range.
    const int32_t level = params.getLevelForSegmentSize(65536);
    // The levels lie one after another from the root at level 0 downwards, so the start of the
    // first and the end of the last enclose them all.
    const util::Range levels(file->getThexRange(0).getMin(), file->getThexRange(level).getMax());
    client->schedule(util::RangeSet(levels));
    ASSERT_TRUE(allVerified(*file, level)) << file->getBuilder()->getTracker()->toString() << " state "
                                           << client->getState();
    // Zero failures would also hold if nothing had been compared, hence the count of successes
    // next to it.
    EXPECT_EQ(checks->failures(), 0);
    EXPECT_GT(checks->successes(), 0);
    // The client writes into the file, so it is closed first.
    client->close();
    file->close();
}

TEST(ThexDocumentDownloadTest, TheSameDocumentAsOnePlainAnswerParsesAsWell) {
    const auto doc = randomDocument(12);
    testsupport::TempDir dir;
    testsupport::TestOrigin origin;
    origin.putContent("/tree.thex", std::string(doc.bytes.begin(), doc.bytes.end()));

    auto file = received(dir, doc, "p.thex");
    auto checks = std::make_shared<Checks>();
    file->setCompareCallback(checks);
    // A 200 answer's body goes into the file in the pieces the connection
    // hands over, the first of which runs past the first kilobyte.
    auto connection = platform::URL(origin.url("/tree.thex")).openConnection();
    auto in = connection->getInputStream();
    std::vector<uint8_t> buf(16384);
    int64_t pos = 0;
    size_t writes = 0;
    // A read may return fewer bytes than the buffer holds, so n moves the position and not the
    // buffer size; a negative n is the end.
    for (int32_t n; (n = in->read(buf.data(), 0, static_cast<int32_t>(buf.size()))) >= 0;) {
        file->getThexRaf()->seekAndWrite(pos, buf.data(), 0, n);
        pos += n;
        ++writes;
    }
    in->close();
    EXPECT_EQ(pos, static_cast<int64_t>(doc.bytes.size()));
    // Fewer writes than whole kilobytes means that the pieces were larger than 1024 bytes on
    // average.
    EXPECT_LT(writes, doc.bytes.size() / 1024);
    // With a wait of zero, the description has to be parsed by the time the last write has
    // returned.
    ASSERT_TRUE(file->waitForMetadata(std::chrono::milliseconds(0)));
    ASSERT_FALSE(file->getMetadataExtractionError()) << platform::whatOf(file->getMetadataExtractionError());
    EXPECT_EQ(file->getHashOffset(), doc.hashOffset);
    ASSERT_TRUE(allVerified(*file, file->getParams().getLevelForSegmentSize(65536)));
    EXPECT_EQ(checks->failures(), 0);
    file->close();
}

}  // namespace
