/*
 * Takes hash tree files through their whole use: a received tree is written in as a document and
 * checked against its root hash, a calculated tree is built from content as it is written, and a
 * comparator sets the two side by side. Results arrive through callbacks as byte ranges of the
 * content, and a recorder collects them. A received tree needs its root hash and callback before
 * the first write; a calculated one needs its file size before the content. The remaining tests
 * cover damaged documents, calls made too early, range alignment and the factory's refusals.
 */
#include "thex/ThexFile.h"

#include "thex/ThexConstants.h"
#include "thex/ThexFileComparator.h"
#include "thex/ThexFileFactory.h"
#include "thex/ThexRaf.h"

#include "platform/Exception.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "support/ThexDocument.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using thex::ThexFile;
using thex::ThexFileFactory;
using util::Range;

// Runs the call and returns the exception's text, or a fixed text when nothing was thrown, so one
// comparison covers both outcomes.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// The same seed gives the same bytes on every run, because the standard fixes the output of this
// generator.
std::vector<uint8_t> content(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

// Collects the outcomes of hash checks. The callbacks may run on a comparing thread while the test
// polls the lists, so every access takes the lock, and the readers return copies that stay valid
// after it is released.
class Recorder : public thex::HashCompareCallback {
public:
    void hashCompareSuccess(const Range& r) override {
        std::lock_guard<std::mutex> g(m_);
        successes_.push_back(r);
    }
    void hashCompareFailure(const Range& r) override {
        std::lock_guard<std::mutex> g(m_);
        failures_.push_back(r);
    }
    std::vector<Range> successes() const {
        std::lock_guard<std::mutex> g(m_);
        return successes_;
    }
    std::vector<Range> failures() const {
        std::lock_guard<std::mutex> g(m_);
        return failures_;
    }

private:
    mutable std::mutex m_;
    std::vector<Range> successes_;
    std::vector<Range> failures_;
};

// Supplies both kinds of tree. The files live in a temporary directory, and a running number gives
// each a name of its own, so several trees can exist within one test.
class ThexFileTest : public ::testing::Test {
protected:
    // No algorithm is named and the segment size is -1, because both are learnt from the document.
    // The root hash comes from outside the written bytes and is the reference for the nodes below
    // it. It is set before the first write, like the callback, since checking starts as soon as
    // nodes arrive.
    std::shared_ptr<ThexFile> received(const thexdoc::Document& doc) {
        auto file = ThexFileFactory::getInstance().getThexFile(dir_.path() / ("r" + std::to_string(n_++) + ".thex"),
                                                               std::nullopt, -1, thex::ThexConstants::MODE_READ_ONLY);
        file->setRootHash(doc.root);
        file->setStartSegmentSize(65536);
        file->setCompareCallback(receivedChecks_);
        return file;
    }
    // The size is set before the first write: while it is unknown, written content is not hashed.
    // When this returns, all the content has been written and the tree can be compared.
    std::shared_ptr<ThexFile> calculated(const std::vector<uint8_t>& bytes) {
        auto file = ThexFileFactory::getInstance().getReadWriteThexFile(dir_.path() /
                                                                        ("c" + std::to_string(n_++) + ".tmpthex"));
        file->setStartSegmentSize(65536);
        file->setFileSize(static_cast<int64_t>(bytes.size()));
        writeInPieces(*file->getThexRaf(), bytes, 0, bytes.size(), 16384);
        return file;
    }
    // Writes the bytes from one position up to, but not including, another. The position serves as
    // both the file offset and the offset in the array, so the array must hold the content from
    // its beginning. The piece length must be above zero or the loop would not advance.
    static void writeInPieces(io::Raf& raf, const std::vector<uint8_t>& bytes, size_t from, size_t to, size_t piece) {
        for (size_t pos = from; pos < to; pos += piece)
            raf.seekAndWrite(static_cast<int64_t>(pos), bytes.data(), static_cast<int32_t>(pos),
                             static_cast<int32_t>(std::min(piece, to - pos)));
    }
    // The nodes of the 64 KiB level as the document carries them.
    static std::vector<std::vector<uint8_t>> keptRow(const thexdoc::Document& doc, const std::vector<uint8_t>& bytes,
                                                     int32_t level) {
        auto rows = thexdoc::rows(bytes);
        // The rows run from the root down. If the document declares one level more than the rows
        // computed here, the root row is doubled at the top, so that a level number picks the same
        // nodes in both.
        if (static_cast<int32_t>(rows.size()) < doc.depth) rows.insert(rows.begin(), rows.front());
        return rows[static_cast<size_t>(level)];
    }

    testsupport::TempDir dir_;
    int n_ = 0;
    std::shared_ptr<Recorder> receivedChecks_ = std::make_shared<Recorder>();
};

TEST_F(ThexFileTest, ADocumentIsReadWhateverTheSizesOfItsWrites) {
    const auto bytes = content(300000, 1);  // 293 leaves, 5 nodes of 64 KiB
    const auto doc = thexdoc::document(bytes);
    struct Case {
        const char* name;
        std::function<std::vector<size_t>()> sizes;  // consecutive write lengths
    };
    const size_t total = doc.bytes.size();
    const std::vector<Case> cases = {
        {"first kilobyte, then the rest", [&] { return std::vector<size_t>{1024, total - 1024}; }},
        {"first kilobyte in pieces, the rest in 7s",
         [&] {
             // 100 + 900 + 24 = 1024, so the third write is the one that completes the first
             // kilobyte. The pieces of 7 after it split nearly all the 24-byte hashes across
             // writes.
             std::vector<size_t> s{100, 900, 24};
             for (size_t done = 1024; done < total; done += 7) s.push_back(std::min<size_t>(7, total - done));
             return s;
         }},
        {"one plain body write", [&] { return std::vector<size_t>{total}; }},
        {"random sizes",
         [&] {
             std::mt19937 rng(7);
             std::vector<size_t> s;
             for (size_t done = 0; done < total;) {
                 const size_t n = std::min<size_t>(1 + rng() % 3000, total - done);
                 s.push_back(n);
                 done += n;
             }
             return s;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh recorder for each case keeps the checks of an earlier document out of the counts
        // below. It has to be in place before the file is made, which takes the pointer over.
        receivedChecks_ = std::make_shared<Recorder>();
        auto file = received(doc);
        auto raf = file->getThexRaf();
        size_t pos = 0;
        for (size_t n : c.sizes()) {
            raf->seekAndWrite(static_cast<int64_t>(pos), doc.bytes.data(), static_cast<int32_t>(pos),
                              static_cast<int32_t>(n));
            pos += n;
        }
        // A wait of zero succeeds only if the description was already handled during the writes.
        ASSERT_TRUE(file->waitForMetadata(std::chrono::milliseconds(0)));
        ASSERT_FALSE(file->getMetadataExtractionError()) << platform::whatOf(file->getMetadataExtractionError());
        const auto params = file->getParams();
        EXPECT_EQ(params.getFileSize(), 300000);
        EXPECT_EQ(params.getSegmentSize(), 1024);
        EXPECT_EQ(params.getDigestSize(), 24);
        EXPECT_EQ(params.getTreeDepth(), doc.depth);
        EXPECT_EQ(file->getHashOffset(), doc.hashOffset);
        EXPECT_EQ(file->getAlgorithm(), "Tiger");
        // Ranges include their last byte, so a 24-byte node ends 23 bytes after its start.
        EXPECT_EQ(file->getThexRange(0), Range(doc.hashOffset, doc.hashOffset + 23));
        // Every node of the 64 KiB level was checked against the tree above
        // it and reads back as sent.
        const int32_t level = params.getLevelForSegmentSize(65536);
        const auto expected = keptRow(doc, bytes, level);
        // 300000 bytes are a little over four and a half times 65536, hence five nodes, the last
        // one covering less. The rows from the top hold 1, 2, 3 and 5 nodes, which puts this one
        // at level 3.
        ASSERT_EQ(expected.size(), 5u);
        std::vector<uint8_t> node(24);
        for (size_t j = 0; j < expected.size(); ++j) {
            ASSERT_TRUE(file->read(node, 0, level, static_cast<int64_t>(j)));
            EXPECT_EQ(node, expected[j]) << j;
        }
        EXPECT_TRUE(receivedChecks_->failures().empty());
        // Without this check an empty failure list would also pass if no node had been checked at
        // all.
        EXPECT_FALSE(receivedChecks_->successes().empty());
        file->close();
    }
}

TEST_F(ThexFileTest, IdenticalTreesReportOneSuccessPerNode) {
    const auto bytes = content(300000, 2);
    const auto doc = thexdoc::document(bytes);
    auto rec = received(doc);
    rec->getThexRaf()->seekAndWrite(0, doc.bytes.data(), 0, static_cast<int32_t>(doc.bytes.size()));
    auto calc = calculated(bytes);
    auto results = std::make_shared<Recorder>();
    thex::ThexFileComparator comparator(calc, rec, results);
    const int32_t level = rec->getParams().getLevelForSegmentSize(65536);
    // The range is inclusive and ends on the last byte of the content. The calculated tree comes
    // first in the comparator and the received one second.
    comparator.compare(Range(0, 299999), level, false);
    // There is one report per node, in order. The last one stops at the end of the file, not at
    // 327679, where a full node would end.
    EXPECT_EQ(results->successes(), (std::vector<Range>{{0, 65535}, {65536, 131071}, {131072, 196607},
                                                        {196608, 262143}, {262144, 299999}}));
    EXPECT_TRUE(results->failures().empty());
    // An unaligned range is widened and reported from its own start. (Each
    // tree gives up a node once it has been compared: fresh trees.)
    auto rec2 = received(doc);
    rec2->getThexRaf()->seekAndWrite(0, doc.bytes.data(), 0, static_cast<int32_t>(doc.bytes.size()));
    auto clipped = std::make_shared<Recorder>();
    thex::ThexFileComparator again(calculated(bytes), rec2, clipped);
    again.compare(Range(70000, 70010), level, false);
    // Byte 70000 lies in the second node, 65536 to 131071. That whole node is compared, so the
    // report runs to the node's end although the request stopped at 70010.
    EXPECT_EQ(clipped->successes(), (std::vector<Range>{{70000, 131071}}));
}

TEST_F(ThexFileTest, ChangedContentFailsItsNodeUntilItIsWrittenAnew) {
    const auto good = content(300000, 3);
    auto bad = good;
    // Byte 140000 falls between 131072 and 196607. The exclusive-or with a value other than zero
    // always changes it, whatever the random content was.
    bad[140000] ^= 0x5A;  // inside the third 64 KiB node
    const auto doc = thexdoc::document(good);
    auto rec = received(doc);
    rec->getThexRaf()->seekAndWrite(0, doc.bytes.data(), 0, static_cast<int32_t>(doc.bytes.size()));
    auto calc = calculated(bad);
    auto results = std::make_shared<Recorder>();
    thex::ThexFileComparator comparator(calc, rec, results, std::chrono::milliseconds(50));
    const int32_t level = rec->getParams().getLevelForSegmentSize(65536);
    // The flag is atomic because this thread reads it while the other may write it. The outcome
    // text is an ordinary string and is read only after the join.
    std::atomic<bool> done{false};
    std::string outcome = "ok";
    // The comparison blocks until each node has matched, so it runs on a thread of its own while
    // the test repairs the content. An exception leaving the thread function would end the whole
    // process, so it is caught and kept as text.
    std::thread compare([&] {
        try {
            comparator.compare(Range(0, 299999), level, false);
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        done = true;
    });
    // The limit turns a comparison that never reports into a failed check instead of an endless
    // loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (results->failures().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Just the range of the changed node is reported; the other four are counted as matches.
    ASSERT_EQ(results->failures(), (std::vector<Range>{{131072, 196607}}));
    EXPECT_EQ(results->successes().size(), 4u);
    EXPECT_FALSE(done.load()) << "the failed node is still pending";
    // The node's content is fetched again: its subtree is computed anew.
    writeInPieces(*calc->getThexRaf(), good, 131072, 196608, 4096);
    // Only the third node was written again, in 16 pieces of 4096 bytes. The join returns once the
    // comparison has seen the new hash match, and makes the outcome text readable here.
    compare.join();
    EXPECT_EQ(outcome, "ok");
    EXPECT_EQ(results->failures().size(), 1u);
    // The size is asserted first because the last element is read next. The repaired node must be
    // the latest success, and no second failure may have been added.
    ASSERT_EQ(results->successes().size(), 5u);
    EXPECT_EQ(results->successes().back(), Range(131072, 196607));
}

TEST_F(ThexFileTest, APowerOfTwoLeafCountComparesAgainstAStandardTree) {
    // The sizes are 256 and 64 leaves, which gives four nodes of 64 KiB and a single one. With the
    // single one, the node compared is the root of the received tree.
    for (const size_t size : {size_t{262144}, size_t{65536}}) {
        SCOPED_TRACE(size);
        const auto bytes = content(size, 4);
        const auto doc = thexdoc::document(bytes);  // standard rows: one level fewer than ours
        auto rec = received(doc);
        rec->getThexRaf()->seekAndWrite(0, doc.bytes.data(), 0, static_cast<int32_t>(doc.bytes.size()));
        ASSERT_FALSE(rec->getMetadataExtractionError()) << platform::whatOf(rec->getMetadataExtractionError());
        auto calc = calculated(bytes);
        // For 256 leaves the standard tree has 9 levels and the calculated one 10; for 64 leaves
        // it is 7 and 8. The comparator therefore has to pair levels by the span of their nodes,
        // since equal level numbers mean different nodes.
        EXPECT_EQ(rec->getParams().getTreeDepth() + 1, calc->getParams().getTreeDepth());
        auto results = std::make_shared<Recorder>();
        thex::ThexFileComparator comparator(calc, rec, results);
        // A 64-leaf file's 64 KiB node is the standard tree's root, level 0.
        const int32_t level = rec->getParams().getLevelForSegmentSize(65536);
        comparator.compare(Range(0, static_cast<int64_t>(size) - 1), level, false);
        EXPECT_EQ(results->successes().size(), size / 65536);
        EXPECT_TRUE(results->failures().empty());
        EXPECT_TRUE(receivedChecks_->failures().empty());
    }
}

TEST_F(ThexFileTest, FaultyDocumentsAreRefusedWithoutAFetchOrAHang) {
    // A real local server offers the entity, so a fetch would succeed and be counted. The count at
    // the end must still be zero.
    testsupport::TestOrigin origin;
    origin.putContent("/e", "<x/>");
    const auto bytes = content(300000, 5);
    struct Case {
        const char* name;
        // The document is built by a function, so each case makes its own when the loop reaches
        // it.
        std::function<thexdoc::Document()> doc;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"zero segment size",
         [&] { return thexdoc::document(bytes, false, thexdoc::Xml{.segmentSize = "0"}); },
         "Invalid segment size in XML: 0"},
        {"external entity",
         [&] {
             return thexdoc::document(bytes, false,
                                      thexdoc::Xml{.doctype = false,
                                                   .extra = "<!DOCTYPE hashtree [<!ENTITY e SYSTEM \"" +
                                                            origin.url("/e") + "\">]>"});
         },
         "Error parsing XML: External entities are not allowed: e"},
        {"chunked tree record",
         [&] {
             auto d = thexdoc::document(bytes);
             // The tree record's header: before its identifier and type.
             const auto pad4 = [](size_t n) { return (n + 3) / 4 * 4; };
             // Works back from where the tree data starts. A DIME header has 12 fixed bytes,
             // followed by the identifier and the type, each padded to a multiple of 4: a length
             // of 5 takes up 8. Subtracting all three leaves the header's first byte.
             const size_t header = static_cast<size_t>(d.hashOffset) - 12 - pad4(std::string(thexdoc::TREE_URI).size()) -
                                   pad4(std::string(thexdoc::BREADTH_FIRST).size());
             // The lowest bit of a DIME header's first byte marks a chunked record, meaning that
             // the data continues in the next one.
             d.bytes[header] |= 0x01;
             return d;
         },
         "WARN! Tree exceeds max record size."},
        {"tree record not named",
         [&] {
             // The description names one record, the message holds another;
             // the message ends inside the first kilobyte.
             thexdoc::Xml xml{.size = 300000, .depth = "10", .uri = "urn:uuid:elsewhere"};
             thexdoc::Document d;
             d.bytes = thexdoc::record({.first = true, .tnf = 1, .type = "text/xml", .data = xml.text()});
             const auto other = thexdoc::record({.last = true, .tnf = 2, .id = thexdoc::TREE_URI, .data = "abc"});
             d.bytes.insert(d.bytes.end(), other.begin(), other.end());
             // Zero bytes fill the message up to 2000, so the write reaches past the first
             // kilobyte although the records end before it.
             d.bytes.resize(2000, 0);
             // The root is the true one for the content, so the mismatched name is the only fault
             // in this document.
             d.root = thexdoc::rows(bytes).front().front();
             return d;
         },
         "tree record not found :urn:uuid:elsewhere"},
        {"description longer than the first kilobyte",
         [&] { return thexdoc::document(bytes, false, thexdoc::Xml{.extra = "<!--" + std::string(1100, '-') + "-->"}); },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = c.doc();
        auto file = received(doc);
        const std::string message = failureOf([&] {
            file->getThexRaf()->seekAndWrite(0, doc.bytes.data(), 0, static_cast<int32_t>(doc.bytes.size()));
        });
        // A refused description also ends the wait, so a caller waiting for it is not left
        // hanging; the recorded error tells the two outcomes apart.
        ASSERT_TRUE(file->waitForMetadata(std::chrono::milliseconds(0)));
        const std::string recorded = platform::whatOf(file->getMetadataExtractionError());
        // An empty expected message stands for a case whose exact wording is left open; there it
        // is enough that some error was recorded.
        if (c.message.empty()) {
            EXPECT_FALSE(recorded.empty());
        } else {
            EXPECT_EQ(recorded, c.message);
        }
        // The writer sees the recorded error behind a fixed prefix, so the same cause can be
        // learnt from the write and from the file.
        EXPECT_EQ(message, "Failed to extract serialization metadata: " + recorded);
        EXPECT_FALSE(file->isInitialized());
        // The write starts beyond the first kilobyte and would be harmless by itself. It must
        // repeat the first failure, because the file stays unusable once its description was
        // refused.
        EXPECT_EQ(failureOf([&] { file->getThexRaf()->seekAndWrite(1024, doc.bytes.data(), 0, 10); }), message)
            << "later writes fail the same way";
    }
    EXPECT_EQ(origin.requestCount(), 0u);
}

TEST_F(ThexFileTest, CalculatedTreeRulesAndRangeAlignment) {
    auto file = ThexFileFactory::getInstance().getReadWriteThexFile(dir_.path() / "rules.tmpthex");
    {
        testsupport::LogCapture log("com.ravazivadazizod.thex.ThexFile");
        const uint8_t b[4] = {1, 2, 3, 4};
        // Content written before the size is known is accepted without an exception. Two writes
        // give one log line, so the message is not repeated for each write.
        file->getThexRaf()->seekAndWrite(0, b, 0, 4);
        file->getThexRaf()->seekAndWrite(4, b, 0, 4);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"File size unknown, cannot hash downloaded content"}));
    }
    std::vector<uint8_t> node(24);
    // Reading a node and asking for the parameters both fail while the size is missing, each with
    // its own text.
    EXPECT_EQ(failureOf([&] { file->read(node, 0, 0, 0); }),
              "Thex file must be successfully initialized before it can be used to read or write hashes");
    EXPECT_EQ(failureOf([&] { file->getParams(); }), "Thex file not initialized");
    file->setFileSize(5000);
    // Setting the same size a second time is allowed. Only a different value is refused, because
    // the shape of the tree depends on it.
    file->setFileSize(5000);
    EXPECT_EQ(failureOf([&] { file->setFileSize(6000); }),
              "File size cannot change once hash tree construction has begun. params.getFileSize() = 5000.  "
              "fileSize : 6000.");
    // A buffer of 20 bytes cannot hold a 24-byte hash and is refused by its length.
    std::vector<uint8_t> small(20);
    EXPECT_EQ(failureOf([&] { file->read(small, 0, 0, 0); }), "Expected buffer to have length 24");

    // Starts are rounded down and ends up to whole blocks of 65536, then the end is cut at the
    // maximum. So 70000 to 70010 becomes 65536 to 131071, and with a maximum of 99999 it ends
    // there. A maximum of -1 means no limit.
    struct Case {
        Range in;
        int64_t maximum;
        Range out;
    } cases[] = {{{70000, 70010}, 99999, {65536, 99999}},
                 {{0, 0}, 99999, {0, 65535}},
                 {{10, 20}, 99999, {0, 65535}},
                 {{70000, 70010}, -1, {65536, 131071}}};
    for (const Case& c : cases) EXPECT_EQ(file->alignRanges(util::RangeSet(c.in), 65536, c.maximum), util::RangeSet(c.out));
    EXPECT_EQ(failureOf([&] { file->alignRanges(util::RangeSet(Range(-5, 3)), 65536, -1); }),
              "Negative ranges are not supported");
    // An empty set stays empty and is not treated as an error.
    EXPECT_TRUE(file->alignRanges(util::RangeSet(), 65536, -1).isEmpty());
}

TEST_F(ThexFileTest, TheFactoryRefusesWhatCannotMakeATree) {
    auto& factory = ThexFileFactory::getInstance();
    // Mode 2 is read/write. A tree that is to be calculated needs an algorithm, and an empty name
    // counts the same as none.
    EXPECT_EQ(failureOf([&] { factory.getThexFile(dir_.path() / "a", std::nullopt, 1024, 2); }),
              "ThexFile needs a digest algorithm for write mode");
    EXPECT_EQ(failureOf([&] { factory.getThexFile(dir_.path() / "a", std::string(""), 1024, 2); }),
              "ThexFile needs a digest algorithm for write mode");
    EXPECT_EQ(failureOf([&] { factory.getThexFile(dir_.path() / "a", std::string("NOPE"), 1024, 2); }), "NOPE not found");
    // A Tiger hash has 24 bytes, so segments of 16 bytes would be smaller than their own hashes.
    EXPECT_EQ(failureOf([&] { factory.getThexFile(dir_.path() / "a", std::string("tiger"), 16, 2); }),
              "Segment size can not be smaller than the digest length");
    auto md5 = factory.getThexFile(dir_.path() / "b", std::string("MD5"), 1024, 2);
    EXPECT_EQ(md5->getAlgorithm(), "MD5");
    EXPECT_NE(md5->getThexRaf()->getKey(), nullptr);
    // The key stays the same for one file and differs between files. The first file is still held
    // while the second is created, so the two keys belong to files that exist at the same time.
    EXPECT_EQ(md5->getThexRaf()->getKey(), md5->getThexRaf()->getKey());
    EXPECT_NE(md5->getThexRaf()->getKey(), factory.getReadWriteThexFile(dir_.path() / "c")->getThexRaf()->getKey());
}

}  // namespace
