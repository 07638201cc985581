// The journal of the client's default data file: which chain a start builds
// for which content-hash name (none, an unsafe one, one whose folder or file
// cannot be made or read), that an earlier journal under the name is emptied
// and never resumed, what the journal holds while the download runs, that it
// goes at completion and stays, naming the kept data file, when the download
// is closed half-way; and that what it leaves behind is enough for a caller
// to resume the download with a client of its own.

#include "ClientTestSupport.h"
#include "io/ChainableRaf.h"
#include "io/FileRaf.h"
#include "io/FilterRaf.h"
#include "io/Journal.h"
#include "io/JournalingRaf.h"
#include "io/PrivilegedReaderCommittableRaf.h"
#include "io/Raf.h"
#include "io/TempRaf.h"
#include "kelvra/DefaultKelvraDownloader.h"
#include "kelvra/DownloadManager.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/PrivilegedReaderRaf.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "platform/URL.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"
#include "util/AsyncPersistentProps.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using clienttest::Bounded;
using kelvra::KelvraClient;
using kelvra::KelvraContext;
using util::Range;
using util::RangeSet;
namespace fs = std::filesystem;

namespace {

constexpr auto LIMIT = std::chrono::seconds(20);
constexpr int64_t SIZE = 1200000;
constexpr int64_t HALF = SIZE / 2;
const std::string NAME = "c0ffee42";

std::string contentOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The entries of a journal file as a reader of the format sees them.
util::AsyncPersistentProps::Table entriesOf(const fs::path& p) {
    util::AsyncPersistentProps::Table table;
    util::AsyncPersistentProps::parse(contentOf(p), table);
    return table;
}

std::vector<fs::path> propFilesBelow(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().extension() == ".prop") out.push_back(it->path());
    }
    return out;
}

// The first member of the chain below raf (raf included) of the given type.
template <class T>
std::shared_ptr<T> findInChain(std::shared_ptr<io::Raf> raf) {
    while (raf) {
        if (auto found = std::dynamic_pointer_cast<T>(raf)) return found;
        auto chain = std::dynamic_pointer_cast<io::ChainableRaf>(raf);
        if (!chain) return nullptr;
        raf = chain->getLink();
    }
    return nullptr;
}

// What the origin was asked for: the Range header of every GET, a GET
// without one standing for the whole file.
RangeSet requestedBytes(const testsupport::TestOrigin& origin) {
    RangeSet asked;
    for (const auto& r : origin.requests()) {
        if (r.method != "GET") continue;
        const auto header = r.header("Range");
        if (!header) {
            asked.add(Range(0, SIZE - 1));
            continue;
        }
        std::string spec = header->substr(header->find('=') + 1);
        size_t start = 0;
        while (start <= spec.size()) {
            size_t end = spec.find(',', start);
            if (end == std::string::npos) end = spec.size();
            const std::string one = spec.substr(start, end - start);
            const size_t dash = one.find('-');
            const int64_t min = std::stoll(one.substr(0, dash));
            const std::string rest = one.substr(dash + 1);
            asked.add(Range(min, rest.empty() ? SIZE - 1 : std::stoll(rest)));
            start = end + 1;
        }
    }
    return asked;
}

// The data file on a full disk: every write fails as the system says then.
class FullDiskRaf : public io::FilterRaf {
public:
    using FilterRaf::FilterRaf;
    void seekAndWrite(int64_t, const uint8_t*, int32_t, int32_t) override {
        throw platform::IOException("No space left on device");
    }
};

std::vector<fs::path> filesBelow(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_directory()) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class KelvraClientJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        content_.resize(static_cast<size_t>(SIZE));
        for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>((i * 131 + i / 7919) % 253);
        origin_.putContent("/file", content_);
    }
    void TearDown() override {
        for (auto& c : clients_) {
            if (!c->isClosed()) {
                EXPECT_EQ(Bounded::run([c] { c->close(); }, LIMIT), "ok");
            }
        }
        origin_.stop();
    }

    // A client over the origin's file whose header verifier names the
    // content hash (none: no name).
    std::shared_ptr<KelvraClient> newClient(const std::optional<std::string>& hashName) {
        auto c = KelvraClient::getInstance();
        const platform::URL url(origin_.url("/file"));
        c->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(url, SIZE, hashName));
        c->setContentVerifier(std::make_shared<kelvra::verifier::NopVerifier>(SIZE));
        c->addSource(url);
        clients_.push_back(c);
        return c;
    }
    static std::shared_ptr<io::Raf> chainOf(const std::shared_ptr<KelvraClient>& c) {
        return std::dynamic_pointer_cast<io::Raf>(c->getDataFile());
    }
    bool waitForReceived(const std::shared_ptr<KelvraClient>& c, const RangeSet& bytes) {
        const auto deadline = std::chrono::steady_clock::now() + LIMIT;
        while (!c->getDownloader()->getDownloadManager()->isReceived(bytes)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Downloads the first half only, moves the data file towards dest as a
    // holder of the chain would and closes the client: the download is
    // canceled with half of the file written.
    void downloadHalfAndClose(const fs::path& dest) {
        auto c = newClient(NAME);
        c->schedule(Range(0, HALF - 1));
        c->downloadOnDemand();
        chainOf(c)->renameTo(dest);
        ASSERT_TRUE(waitForReceived(c, RangeSet(Range(0, HALF - 1))));
        auto journaling = findInChain<io::JournalingRaf>(chainOf(c));
        ASSERT_NE(journaling, nullptr);
        // While running, the journal holds what has been written, and the
        // move has reached the disk at once.
        EXPECT_EQ(journaling->getJournal()->getByteRanges().toString(), "0-" + std::to_string(HALF - 1));
        const auto kept = findInChain<io::FileRaf>(chainOf(c))->getFile();
        ASSERT_TRUE(kept);
        EXPECT_EQ(entriesOf(journalFile())[io::Journal::FILE_KEY], kept->string());
        EXPECT_EQ(kept->parent_path(), dest.parent_path());
        ASSERT_EQ(Bounded::run([c] { c->close(); }, LIMIT), "ok");
    }

    fs::path dataDir() const { return home_.path() / ".korvane"; }
    fs::path journalFile() const { return dataDir() / "tmp" / (NAME + ".prop"); }

    testsupport::TempDir home_;
    platform::ScopedSystemProperty homeProperty_{"user.home", home_.path().string()};
    testsupport::TempDir out_;
    testsupport::TestOrigin origin_;
    std::string content_;
    std::vector<std::shared_ptr<KelvraClient>> clients_;
};

// Which default chain a start builds for a header verifier's content-hash
// name. A name that would lead out of the journal folder costs the journal,
// not the download; characters a file name cannot hold are dropped.
TEST_F(KelvraClientJournalTest, TheContentHashNameDecidesTheChain) {
    struct Case {
        const char* label;
        std::optional<std::string> name;
        std::optional<std::string> journalName;  // file in tmp when a journal is made
    };
    const std::vector<Case> cases = {
        {"no name", std::nullopt, std::nullopt},
        {"plain name", NAME, NAME + ".prop"},
        {"plus and equals dropped", std::string("ab+c=="), std::string("abc.prop")},
        {"empty", std::string(""), std::nullopt},
        {"slash", std::string("ab/c=="), std::nullopt},
        {"up and out", std::string("../../escape"), std::nullopt},
        {"backslash", std::string("a\\b"), std::nullopt},
        {"absolute", std::string("/tmp/escape"), std::nullopt},
        {"dot dot", std::string(".."), std::nullopt},
        {"dot dot inside", std::string("a..b"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto client = newClient(c.name);
        ASSERT_EQ(Bounded::run([&] { client->downloadOnDemand(); }, LIMIT), "ok");
        EXPECT_EQ(client->getState(), KelvraClient::STARTED);
        auto temp = findInChain<io::TempRaf>(chainOf(client));
        ASSERT_NE(temp, nullptr);
        auto journaling = findInChain<io::JournalingRaf>(chainOf(client));
        const auto journals = propFilesBelow(home_.path());
        if (c.journalName) {
            EXPECT_EQ(temp->getKeepPolicy(), io::TempRaf::KEEP_IF_RENAMED);
            ASSERT_NE(journaling, nullptr);
            const fs::path expected = dataDir() / "tmp" / *c.journalName;
            EXPECT_EQ(journaling->getJournal()->getFile(), expected);
            EXPECT_EQ(journals, std::vector<fs::path>{expected});
            // The journal names the temporary data file at the chain's bottom.
            EXPECT_EQ(journaling->getJournal()->getTargetFile(), findInChain<io::FileRaf>(chainOf(client))->getFile());
        } else {
            EXPECT_EQ(temp->getKeepPolicy(), io::TempRaf::KEEP_IF_RENAMED_AND_READ_ONLY);
            EXPECT_EQ(journaling, nullptr);
            EXPECT_TRUE(journals.empty());
        }
        // Nothing lands beside the home directory either.
        EXPECT_FALSE(fs::exists(home_.path().parent_path() / "escape.prop"));
        EXPECT_FALSE(fs::exists(dataDir() / "escape.prop"));
        ASSERT_EQ(Bounded::run([&] { client->close(); }, LIMIT), "ok");
        // Closed without a move: the data file and its journal are gone.
        EXPECT_TRUE(propFilesBelow(home_.path()).empty());
    }
}

TEST_F(KelvraClientJournalTest, AnEarlierJournalIsEmptiedNotResumed) {
    fs::create_directories(journalFile().parent_path());
    {
        io::Journal earlier(journalFile());
        earlier.setTargetFile(out_ / "old.bin");
        earlier.addByteRange(Range(0, 99));
        earlier.addByteRange(Range(500, 999));
        earlier.close();
    }
    ASSERT_EQ(entriesOf(journalFile())[io::Journal::BYTES_KEY], "0-99,500-999");

    auto client = newClient(NAME);
    client->downloadOnDemand();
    // Right after the start the file holds the date line and "bytes=" only:
    // the target of the new data file reaches the disk with a later rewrite.
    const auto entries = entriesOf(journalFile());
    ASSERT_EQ(entries.count(io::Journal::BYTES_KEY), 1u);
    EXPECT_EQ(entries.at(io::Journal::BYTES_KEY), "");
    if (entries.count(io::Journal::FILE_KEY)) {
        EXPECT_NE(entries.at(io::Journal::FILE_KEY), (out_ / "old.bin").string());
    }
    const std::string text = contentOf(journalFile());
    EXPECT_EQ(text.rfind("#", 0), 0u) << text;
    auto journal = findInChain<io::JournalingRaf>(chainOf(client))->getJournal();
    EXPECT_TRUE(journal->getByteRanges().isEmpty());
    EXPECT_NE(journal->getTargetFile(), std::optional<fs::path>(out_ / "old.bin"));
}

// A folder or file that cannot be made ends the start; a journal that cannot
// be read only costs the journal.
TEST_F(KelvraClientJournalTest, AJournalThatCannotBeMadeOrReadIsHandledByItsCause) {
    {
        SCOPED_TRACE("tmp is a file");
        fs::create_directories(dataDir());
        std::ofstream(dataDir() / "tmp") << "in the way";
        auto client = newClient(NAME);
        std::string raised = "ok";
        try {
            client->downloadOnDemand();
        } catch (const platform::IllegalStateException& e) {
            raised = e.what();
        }
        EXPECT_EQ(raised, "Failed to ensure that file exists: Couldn't create parent dirs: " + journalFile().string());
        EXPECT_EQ(client->getState(), KelvraClient::NOT_STARTED);
        fs::remove(dataDir() / "tmp");
    }
    {
        SCOPED_TRACE("the journal is a directory");
        fs::create_directories(journalFile());
        auto client = newClient(NAME);
        ASSERT_EQ(Bounded::run([&] { client->downloadOnDemand(); }, LIMIT), "ok");
        EXPECT_EQ(client->getState(), KelvraClient::STARTED);
        EXPECT_EQ(findInChain<io::JournalingRaf>(chainOf(client)), nullptr);
        EXPECT_EQ(findInChain<io::TempRaf>(chainOf(client))->getKeepPolicy(),
                  io::TempRaf::KEEP_IF_RENAMED_AND_READ_ONLY);
        EXPECT_TRUE(fs::is_directory(journalFile()));
    }
}

// The chain with its journal is built and put aside at once: neither the
// temporary data file nor the journal stays behind.
TEST_F(KelvraClientJournalTest, ABlackHoleDiskLeavesNoJournal) {
    auto client = newClient(NAME);
    client->setProperty(KelvraContext::BLACKHOLE_DISK, "TRUE");
    client->downloadOnDemand();
    EXPECT_EQ(findInChain<io::JournalingRaf>(chainOf(client)), nullptr);
    EXPECT_FALSE(fs::exists(journalFile()));
    EXPECT_TRUE(fs::is_empty(dataDir() / "tmp"));
}

TEST_F(KelvraClientJournalTest, ACompletedDownloadDeletesItsJournal) {
    const fs::path dest = out_ / "done.bin";
    auto client = newClient(NAME);
    client->schedule(Range(int64_t{0}, true));
    client->downloadOnDemand();
    chainOf(client)->renameTo(dest);
    ASSERT_TRUE(fs::exists(journalFile()));
    ASSERT_EQ(Bounded::run([&] { client->finishDownload(); }, LIMIT), "ok");
    EXPECT_FALSE(fs::exists(journalFile()));
    ASSERT_EQ(Bounded::run([&] { client->close(); }, LIMIT), "ok");
    EXPECT_FALSE(fs::exists(journalFile()));
    EXPECT_EQ(sha256(contentOf(dest)), sha256(content_));
    // Only the file at its final name is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(out_.path()), fs::directory_iterator()), 1);
}

TEST_F(KelvraClientJournalTest, ADownloadClosedHalfWayLeavesItsJournalNamingTheKeptFile) {
    const fs::path dest = out_ / "half.bin";
    downloadHalfAndClose(dest);
    ASSERT_TRUE(fs::exists(journalFile()));
    const auto entries = entriesOf(journalFile());
    ASSERT_EQ(entries.count(io::Journal::FILE_KEY), 1u);
    ASSERT_EQ(entries.count(io::Journal::BYTES_KEY), 1u);
    EXPECT_EQ(entries.at(io::Journal::BYTES_KEY), "0-" + std::to_string(HALF - 1));
    const fs::path kept = entries.at(io::Journal::FILE_KEY);
    EXPECT_TRUE(kept.is_absolute());
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_NE(kept, dest);
    EXPECT_FALSE(fs::exists(dest));
    const std::string bytes = contentOf(kept);
    ASSERT_GE(bytes.size(), static_cast<size_t>(HALF));
    EXPECT_TRUE(bytes.compare(0, static_cast<size_t>(HALF), content_, 0, static_cast<size_t>(HALF)) == 0);
}

// The client never reads a journal back; a caller that does can resume: it
// takes the data file and its written bytes from the journal, hands the file
// to a new client with those bytes committed, and asks only for the rest.
// The goal of a client's start is always the whole file and its bookkeeping
// counts only bytes received by that client, so the caller narrows the goal
// to the missing bytes through the downloader once the download has started.
TEST_F(KelvraClientJournalTest, WhatTheJournalLeavesIsEnoughToResume) {
    const fs::path dest = out_ / "resumed.bin";
    downloadHalfAndClose(dest);

    fs::path dataFile;
    RangeSet written;
    {
        io::Journal left(journalFile());
        ASSERT_TRUE(left.getTargetFile());
        dataFile = *left.getTargetFile();
        written = left.getByteRanges();
        left.close();
    }
    fs::remove(journalFile());
    ASSERT_FALSE(written.isEmpty());
    RangeSet missing(Range(0, SIZE - 1));
    missing.remove(written);
    ASSERT_FALSE(missing.isEmpty());
    origin_.clearLog();

    auto client = newClient(std::nullopt);
    auto committed = std::make_shared<RangeSet>(written.clone());
    auto raf = std::make_shared<kelvra::verifier::PrivilegedReaderRaf>(std::make_shared<io::FileRaf>(dataFile, "rw"),
                                                                       committed);
    client->schedule(missing);
    client->downloadOnDemand(raf);
    client->getDownloader()->setGoal(missing);
    RangeSet goal;
    ASSERT_EQ(Bounded::run([&] { goal = client->finishDownload(); }, LIMIT), "ok");
    EXPECT_EQ(goal.toString(), missing.toString());
    ASSERT_EQ(Bounded::run([&] { client->close(); }, LIMIT), "ok");

    const RangeSet asked = requestedBytes(origin_);
    EXPECT_FALSE(asked.isEmpty());
    RangeSet outside = asked.clone();
    outside.remove(missing);
    EXPECT_TRUE(outside.isEmpty()) << "fetched again: " << outside.toString();
    EXPECT_EQ(asked.toString(), missing.toString());
    EXPECT_EQ(sha256(contentOf(dataFile)), sha256(content_));
    EXPECT_FALSE(fs::exists(journalFile()));
}

// A download that fails before anything reached the disk (here: a full
// disk) leaves nothing worth resuming, so neither its data file nor its
// journal stays to keep the disk full, whether or not the file was moved.
TEST_F(KelvraClientJournalTest, AFailedDownloadWithNothingWrittenLeavesNoFiles) {
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved" : "not moved");
        auto client = newClient(NAME);
        // Started with nothing scheduled, so that no byte is written before
        // the full disk is put in.
        client->downloadOnDemand();
        auto journaling = findInChain<io::JournalingRaf>(chainOf(client));
        ASSERT_NE(journaling, nullptr);
        journaling->insertLink(std::make_shared<FullDiskRaf>(journaling->getLink()));
        if (moved) chainOf(client)->renameTo(out_ / "full.bin");
        client->schedule(Range(int64_t{0}, true));
        const std::string outcome = Bounded::run([&] { client->finishDownload(); }, LIMIT);
        EXPECT_NE(std::string::npos, outcome.find("No space left on device")) << outcome;
        // The close reports the disk's error too when it still held bytes
        // it could not write.
        const std::string closed = Bounded::run([&] { client->close(); }, LIMIT);
        EXPECT_TRUE(closed == "ok" || closed == "No space left on device") << closed;
        EXPECT_TRUE(client->isClosed());
        EXPECT_EQ(filesBelow(dataDir()), std::vector<fs::path>{});
        EXPECT_EQ(filesBelow(out_.path()), std::vector<fs::path>{});
    }
}

}  // namespace
