// Lazy renames: a move on a writable chain parks the data in a temporary
// file beside the destination, and the destination appears only when the
// file is made read-only.

#include "io/FileRaf.h"
#include "io/FilterRaf.h"
#include "io/LazyRenameRaf.h"
#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using io::FileRaf;
using io::FilterRaf;
using io::LazyRenameRaf;
namespace fs = std::filesystem;

namespace {

// Directory iteration order is unspecified, so the names are sorted to let tests compare whole
// lists. Comparing the whole list also exposes a leftover temporary file.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string contentOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LazyRenameRafTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory has to exist before any test lists it, since directory_iterator throws on
        // a missing path.
        fs::create_directories(out_);
        file_ = std::make_shared<FileRaf>(dir_ / "data", "rw");
        raf_ = std::make_shared<LazyRenameRaf>(file_);
    }
    void write(const std::string& text) {
        // Each write appends at the running total: "hello " covers positions 0-5, so a following
        // "world" starts at 6, also when a move came in between.
        raf_->seekAndWrite(static_cast<int64_t>(written_), reinterpret_cast<const uint8_t*>(text.data()), 0,
                           static_cast<int32_t>(text.size()));
        written_ += text.size();
    }

    // Declared before homeProperty_, which takes its value from this path; members are destroyed
    // in reverse order, so the property object goes before the directory.
    testsupport::TempDir home_;
    platform::ScopedSystemProperty homeProperty_{"user.home", home_.path().string()};
    testsupport::TempDir dir_;
    fs::path out_ = dir_ / "out";
    std::shared_ptr<FileRaf> file_;
    std::shared_ptr<LazyRenameRaf> raf_;
    size_t written_ = 0;
};

TEST_F(LazyRenameRafTest, RefusesAReadOnlyLink) {
    // The file is switched beneath the link, before the constructor under test looks at its mode.
    file_->setReadOnly();
    try {
        LazyRenameRaf raf(file_);
        FAIL();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ("LazyRenameRAFs are only useful in read/write mode.", e.what());
    }
}

TEST_F(LazyRenameRafTest, DestinationAppearsOnlyWhenComplete) {
    write("hello ");
    const fs::path dest = out_ / "movie.avi";
    raf_->renameTo(dest);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(dir_ / "data"));
    const fs::path parked = *raf_->getFile();
    EXPECT_EQ(out_, parked.parent_path());
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // parked name begins with the destination's name.
    EXPECT_EQ(0u, parked.filename().string().rfind("movie.avi", 0));
    EXPECT_EQ(".tmp", parked.extension());
    // Written after the move, so it shows that the chain now writes to the parked file and
    // continues at its old position.
    write("world");
    EXPECT_EQ("hello world", contentOf(parked));
    EXPECT_EQ(dest, *raf_->getDestFile());

    raf_->setReadOnly();
    EXPECT_EQ("r", raf_->getMode());
    EXPECT_EQ(dest, *raf_->getFile());
    // The exact list proves that the parked file was moved and not copied: nothing else remains
    // beside the destination.
    EXPECT_EQ((std::vector<std::string>{"movie.avi"}), namesIn(out_));
    EXPECT_EQ("hello world", contentOf(dest));
    raf_->close();
}

TEST_F(LazyRenameRafTest, ReadOnlyWithoutAMoveMovesNothing) {
    write("abc");
    raf_->setReadOnly();
    // With no destination pending, completion has nothing to carry out and the file keeps its
    // original path.
    EXPECT_EQ(dir_ / "data", *raf_->getFile());
    EXPECT_EQ("abc", contentOf(dir_ / "data"));
}

TEST_F(LazyRenameRafTest, TheLastDestinationWins) {
    write("abc");
    fs::create_directories(dir_ / "second");
    raf_->renameTo(out_ / "first.bin");
    raf_->renameTo(dir_ / "second" / "second.bin");
    // The second move takes the parked file along, so the first directory keeps neither the data
    // nor a placeholder.
    EXPECT_TRUE(namesIn(out_).empty());
    EXPECT_EQ(dir_ / "second", raf_->getFile()->parent_path());
    raf_->setReadOnly();
    EXPECT_EQ((std::vector<std::string>{"second.bin"}), namesIn(dir_ / "second"));
    EXPECT_EQ("abc", contentOf(dir_ / "second" / "second.bin"));

    // Once read-only, a move goes straight to its destination.
    raf_->renameTo(out_ / "third.bin");
    EXPECT_EQ((std::vector<std::string>{"third.bin"}), namesIn(out_));
}

// A link whose moves fail.
class FailingMoveRaf : public FilterRaf {
public:
    using FilterRaf::FilterRaf;
    // Throws without calling the base class, so the data file stays where it was.
    void renameTo(const fs::path&) override { throw platform::IOException("cannot move"); }
};

TEST_F(LazyRenameRafTest, FailedMoveKeepsTheDestinationAndLeavesNoPlaceholder) {
    auto raf = std::make_shared<LazyRenameRaf>(std::make_shared<FailingMoveRaf>(file_));
    EXPECT_THROW(raf->renameTo(out_ / "x.bin"), platform::IOException);
    // The destination stays recorded although the move threw; only the temporary file beside it
    // has to be gone.
    EXPECT_EQ(out_ / "x.bin", *raf->getDestFile());
    EXPECT_TRUE(namesIn(out_).empty());
}

}  // namespace
