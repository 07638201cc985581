// Where committed bytes lie on disk: a chain of a cache file (commits over
// hole-free writing over the file) names the file's descriptor only for
// bytes that are committed and written through, and the hold keeps the
// descriptor readable after the chain is closed.

#include "io/AntiHoleRaf.h"
#include "io/CommitRaf.h"
#include "io/FileRaf.h"
#include "io/FilterRaf.h"
#include "support/TempDir.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using testsupport::patternBytes;

std::vector<uint8_t> preadAt(int fd, int64_t pos, size_t len) {
    std::vector<uint8_t> b(len);
    const ssize_t n = ::pread(fd, b.data(), len, pos);
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
}

}  // namespace

TEST(CommittedFile, NamesTheDescriptorOnlyForCommittedBytesOnDisk) {
    testsupport::TempDir dir;
    auto file = std::make_shared<io::FileRaf>(dir.path() / "f.bin", "rw");
    auto antiHole = std::make_shared<io::AntiHoleRaf>(file, 1 << 20);
    auto chain = std::make_shared<io::CommitRaf>(antiHole);
    const std::vector<uint8_t> bytes = patternBytes(100000);

    // Written through and committed: [0, 49999]. Written far past the end
    // (held in memory) and committed: [90000, 99999].
    chain->seekAndWrite(0, bytes.data(), 0, 50000);
    chain->commit(util::Range(int64_t{0}, int64_t{49999}));
    chain->seekAndWrite(90000, bytes.data(), 90000, 10000);
    chain->commit(util::Range(int64_t{90000}, int64_t{99999}));

    struct Case {
        const char* what;
        int64_t pos;
        int64_t len;
        bool named;
    };
    const std::vector<Case> cases = {
        {"committed, on disk", 0, 50000, true},
        {"inside the committed run", 10000, 32768, true},
        {"runs into uncommitted bytes", 40000, 20000, false},
        {"uncommitted", 60000, 1000, false},
        {"committed but held in memory", 90000, 10000, false},
        {"empty", 0, 0, false},
        {"negative position", -1, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const io::Raf::HeldDescriptor held = chain->committedFile(c.pos, c.len);
        EXPECT_EQ(held.hold != nullptr, c.named);
        if (!c.named) continue;
        ASSERT_GE(held.fd, 0);
        EXPECT_EQ(preadAt(held.fd, c.pos, static_cast<size_t>(c.len)),
                  std::vector<uint8_t>(bytes.begin() + c.pos, bytes.begin() + c.pos + c.len));
    }

    // A member that does not know where its bytes go names nothing.
    auto filtered = std::make_shared<io::CommitRaf>(
        std::make_shared<io::FilterRaf>(std::make_shared<io::FileRaf>(dir.path() / "g.bin", "rw")));
    filtered->seekAndWrite(0, bytes.data(), 0, 1000);
    filtered->commit(util::Range(int64_t{0}, int64_t{999}));
    EXPECT_EQ(filtered->committedFile(0, 100).hold, nullptr);

    // The hold keeps the descriptor open across the chain's close; the
    // closed chain names nothing.
    const io::Raf::HeldDescriptor held = chain->committedFile(0, 1000);
    chain->close();
    EXPECT_EQ(chain->committedFile(0, 1000).hold, nullptr);
    EXPECT_EQ(preadAt(held.fd, 0, 1000), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1000));
}

TEST(CommittedFile, AClosedChainNamesNothingWhateverItsFileHolds) {
    // Closed before anything asked where its bytes lie: the chain neither
    // names the old descriptor nor fails the question.
    testsupport::TempDir dir;
    const std::vector<uint8_t> bytes = patternBytes(4096);
    {
        auto writer = std::make_shared<io::FileRaf>(dir.path() / "f.bin", "rw");
        writer->seekAndWrite(0, bytes.data(), 0, 4096);
        writer->close();
    }
    struct Case {
        const char* what;
        const char* mode;
        bool lazilyOpen;
    };
    const std::vector<Case> cases = {
        {"read-write", "rw", false},
        {"read-write, opened lazily", "rw", true},
        {"read-only", "r", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto file = std::make_shared<io::FileRaf>(dir.path() / "f.bin", c.mode, c.lazilyOpen);
        auto chain = std::make_shared<io::CommitRaf>(std::make_shared<io::AntiHoleRaf>(file, 1 << 20));
        chain->commit(util::Range(int64_t{0}, int64_t{4095}));
        chain->close();
        io::Raf::HeldDescriptor held;
        EXPECT_NO_THROW(held = chain->committedFile(0, 4096));
        EXPECT_EQ(held.hold, nullptr);
    }
}
