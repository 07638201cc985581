// The client's temporary data files in the data directory's "tmp": they are
// named as the client's own, and the first start of a process removes those
// that earlier runs left behind, and nothing else: not another component's
// temporary files, not links or what they point to, not a file a journal
// names, not a file a running client holds, not anything when a journal
// cannot be read.

#include "ClientTestSupport.h"
#include "io/ChainableRaf.h"
#include "io/FileRaf.h"
#include "io/PrivilegedReaderCommittableRaf.h"
#include "io/Raf.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "platform/SystemProperties.h"
#include "platform/URL.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using clienttest::Bounded;
using kelvra::KelvraClient;
namespace fs = std::filesystem;

namespace {

constexpr auto LIMIT = std::chrono::seconds(20);
constexpr int64_t SIZE = 1000;

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::shared_ptr<io::FileRaf> fileRafOf(const std::shared_ptr<KelvraClient>& c) {
    std::shared_ptr<io::Raf> raf = std::dynamic_pointer_cast<io::Raf>(c->getDataFile());
    while (raf) {
        if (auto f = std::dynamic_pointer_cast<io::FileRaf>(raf)) return f;
        auto chain = std::dynamic_pointer_cast<io::ChainableRaf>(raf);
        if (!chain) return nullptr;
        raf = chain->getLink();
    }
    return nullptr;
}

// Holds a lock on a file as a running client of another process would.
class HeldLock {
public:
    explicit HeldLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_SH);
    }
    ~HeldLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

class KelvraClientTempFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        origin_.putContent("/file", std::string(static_cast<size_t>(SIZE), 'x'));
        fs::create_directories(tmp());
    }
    void TearDown() override {
        for (auto& c : clients_) {
            if (!c->isClosed()) {
                EXPECT_EQ(Bounded::run([c] { c->close(); }, LIMIT), "ok");
            }
        }
        origin_.stop();
    }
    std::shared_ptr<KelvraClient> startClient() {
        auto c = KelvraClient::getInstance();
        const platform::URL url(origin_.url("/file"));
        c->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(url, SIZE, std::nullopt));
        c->setContentVerifier(std::make_shared<kelvra::verifier::NopVerifier>(SIZE));
        c->addSource(url);
        clients_.push_back(c);
        // Nothing is scheduled: the data file is made, nothing is fetched.
        c->downloadOnDemand();
        return c;
    }
    fs::path tmp() const { return home_.path() / ".korvane" / "tmp"; }
    fs::path put(const std::string& name, const std::string& content = std::string(100, 'o')) const {
        std::ofstream(tmp() / name, std::ios::binary) << content;
        return tmp() / name;
    }
    void putJournal(const std::string& name, const fs::path& names) const {
        put(name, "#Sun Dec 27 10:00:00 UTC 2026\nbytes=0-99\nfile=" + names.string() + "\n");
    }

    testsupport::TempDir home_;
    platform::ScopedSystemProperty homeProperty_{"user.home", home_.path().string()};
    testsupport::TempDir outside_;
    testsupport::TestOrigin origin_;
    std::vector<std::shared_ptr<KelvraClient>> clients_;
};

TEST_F(KelvraClientTempFilesTest, TheFirstStartRemovesOnlyTheClientsOwnLeftovers) {
    struct Case {
        std::string name;
        bool removed;
    };
    std::vector<Case> cases = {
        {"kelvra-download-123.tmp", true},
        {"kelvra-download--77.tmp", true},
        {"kelvra-download-4.tmp", false},   // a journal names it
        {"kelvra-download-12.tmp", false},  // a running client holds it
        {"kelvra-download-10.tmp", false},  // has a second link elsewhere
        {"kelvra-download-8.tmp", false},   // a link to a file elsewhere
        {"kelvra-download-11.tmp", false},  // a folder
        {"belmoor42.tmp", false},           // another component's
        {"kelvra-download-x.tmp", false},
        {"kelvra-download-.tmp", false},
        {"kelvra-download-9.tmp.part", false},
        {"kelvra-download-12345678901.tmp", false},
        {"notes.txt", false},
        {"c0ffee.prop", false},
        {"c0ffee.prop.tmp", false},
    };
    for (const auto& c : cases) {
        if (c.name == "kelvra-download-8.tmp" || c.name == "kelvra-download-11.tmp" || c.name == "c0ffee.prop") continue;
        put(c.name);
    }
    putJournal("c0ffee.prop", tmp() / "kelvra-download-4.tmp");
    const fs::path precious = outside_.write("precious.bin", "keep me");
    fs::create_symlink(precious, tmp() / "kelvra-download-8.tmp");
    fs::create_directory(tmp() / "kelvra-download-11.tmp");
    fs::create_hard_link(tmp() / "kelvra-download-10.tmp", outside_ / "second-link.bin");
    HeldLock held(tmp() / "kelvra-download-12.tmp");

    auto first = startClient();
    const auto own = fileRafOf(first)->getFile();
    ASSERT_TRUE(own);
    EXPECT_EQ(tmp(), own->parent_path());
    EXPECT_EQ(0u, own->filename().string().rfind(KelvraClient::TEMP_FILE_PREFIX, 0)) << *own;

    std::vector<std::string> expected = {own->filename().string()};
    for (const auto& c : cases) {
        if (!c.removed) expected.push_back(c.name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, namesIn(tmp()));
    EXPECT_EQ("keep me", [&] {
        std::ifstream in(precious);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }());

    // A later start in the same process cleans nothing more: the files there
    // may belong to clients started since.
    put("kelvra-download-555.tmp");
    auto second = startClient();
    EXPECT_TRUE(fs::exists(tmp() / "kelvra-download-555.tmp"));
    EXPECT_TRUE(fs::exists(*own));

    // Even cleaned again, a running client's file stays: it is held.
    EXPECT_EQ(1, KelvraClient::removeOrphanedTempFiles(tmp()));
    EXPECT_TRUE(fs::exists(*own));
    EXPECT_TRUE(fs::exists(*fileRafOf(second)->getFile()));
    EXPECT_FALSE(fs::exists(tmp() / "kelvra-download-555.tmp"));
}

// What may name any file keeps every file: a journal that cannot be read.
// A folder that is a link is not entered.
TEST_F(KelvraClientTempFilesTest, NothingIsRemovedWhereTheClientCannotBeSure) {
    {
        SCOPED_TRACE("unreadable journal");
        put("kelvra-download-1.tmp");
        put("broken.prop", "#x\nfile=\\uZZZZ\n");
        testsupport::LogCapture warnings("com.ravazivadazizod.kelvra.KelvraClient");
        EXPECT_EQ(0, KelvraClient::removeOrphanedTempFiles(tmp()));
        EXPECT_TRUE(fs::exists(tmp() / "kelvra-download-1.tmp"));
        ASSERT_EQ(1u, warnings.lines().size());
        EXPECT_NE(std::string::npos, warnings.lines()[0].find("broken.prop")) << warnings.lines()[0];
        fs::remove(tmp() / "broken.prop");
        EXPECT_EQ(1, KelvraClient::removeOrphanedTempFiles(tmp()));
    }
    {
        SCOPED_TRACE("linked folder");
        const fs::path elsewhere = outside_ / "elsewhere";
        fs::create_directories(elsewhere);
        std::ofstream(elsewhere / "kelvra-download-2.tmp") << "not ours to judge";
        const fs::path linked = home_.path() / "linked-tmp";
        fs::create_directory_symlink(elsewhere, linked);
        EXPECT_EQ(0, KelvraClient::removeOrphanedTempFiles(linked));
        EXPECT_TRUE(fs::exists(elsewhere / "kelvra-download-2.tmp"));
        EXPECT_EQ(0, KelvraClient::removeOrphanedTempFiles(home_.path() / "missing"));
    }
}

}  // namespace
