// Temporary files: the keep policies at close, the policy check, a failed
// move still counting as a move, and the clean-up of a TempRaf its owner
// forgot to close.

#include "io/FileRaf.h"
#include "io/FilterRaf.h"
#include "io/TempRaf.h"
#include "platform/Exception.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

using io::FileRaf;
using io::FilterRaf;
using io::TempRaf;
namespace fs = std::filesystem;

namespace {

// Each test gets its own directory and builds its files in it, so one test's kept or deleted files
// cannot affect another's existence checks.
class TempRafTest : public ::testing::Test {
protected:
    // Returns the open file as a shared pointer, so a test can hand it to a TempRaf and still ask
    // afterwards whether it was closed. Ten bytes are written, so the file is on disk before a
    // policy is applied.
    std::shared_ptr<FileRaf> newFile(const std::string& name = "data") {
        auto file = std::make_shared<FileRaf>(dir_ / name, "rw");
        uint8_t b[10] = {1, 2, 3};
        file->seekAndWrite(0, b, 0, 10);
        return file;
    }
    testsupport::TempDir dir_;
};

// The table spells out the rule: 0 deletes even a moved, read-only file; 1 keeps a file only if it
// was both moved and made read-only; 2 keeps it once moved, read-only or not; 3 keeps it without
// conditions.
TEST_F(TempRafTest, KeepPolicyDecidesAtClose) {
    struct Case {
        int32_t policy;
        bool rename;
        bool readOnly;
        bool kept;
    };
    const Case cases[] = {
        {0, false, false, false}, {0, true, false, false}, {0, true, true, false},
        {1, true, true, true},    {1, true, false, false}, {1, false, true, false}, {1, false, false, false},
        {2, true, false, true},   {2, true, true, true},   {2, false, true, false}, {2, false, false, false},
        {3, false, false, true},  {3, true, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("policy " + std::to_string(c.policy) + (c.rename ? " moved" : "") +
                     (c.readOnly ? " read-only" : ""));
        // A new name per case, since a file kept by an earlier case would otherwise still be there
        // when a later one checks for deletion.
        const std::string name = "f" + std::to_string(n++);
        auto file = newFile(name);
        auto raf = std::make_shared<TempRaf>(file, c.policy);
        if (c.rename) raf->renameTo(dir_ / (name + ".moved"));
        if (c.readOnly) raf->setReadOnly();
        // Copied before the close and after any move, so the check looks at the current path and
        // not the one the file was created under.
        const fs::path where = *raf->getFile();
        raf->close();
        EXPECT_TRUE(file->isClosed());
        EXPECT_EQ(c.kept, fs::exists(where));
        EXPECT_EQ(c.rename, raf->isRenamed());
        raf->close();  // again: harmless
    }
}

TEST_F(TempRafTest, RefusesUnknownPolicies) {
    auto raf = std::make_shared<TempRaf>(newFile(), 2);
    for (int32_t bad : {4, -1}) {
        try {
            raf->setKeepPolicy(bad);
            FAIL() << bad;
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_EQ("unknown policy: " + std::to_string(bad), e.what());
        }
        // A refused policy must leave the old one in force.
        EXPECT_EQ(2, raf->getKeepPolicy());
    }
    try {
        TempRaf bad(newFile("other"), 4);
        FAIL();
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ("unknown policy: 4", e.what());
    }
    // Without a policy argument the file is deleted at close.
    EXPECT_EQ(0, TempRaf(newFile("third")).getKeepPolicy());
}

// The move fails because the target's parent does not exist. The file therefore stays at its old
// path, and the policy must still keep it there.
TEST_F(TempRafTest, FailedMoveStillCountsAsMoved) {
    auto raf = std::make_shared<TempRaf>(newFile(), TempRaf::KEEP_IF_RENAMED);
    EXPECT_THROW(raf->renameTo(dir_ / "no-such-dir" / "x"), platform::IOException);
    EXPECT_TRUE(raf->isRenamed());
    raf->close();
    EXPECT_TRUE(fs::exists(dir_ / "data"));
}

TEST_F(TempRafTest, DiscardedWhileOpenAppliesItsPolicy) {
    auto file = newFile();
    {
        TempRaf raf(file);
    }
    EXPECT_TRUE(file->isClosed());
    EXPECT_FALSE(fs::exists(dir_ / "data"));

    auto kept = newFile("kept");
    {
        // Shows that the destructor applies the chosen policy and does not simply delete.
        TempRaf raf(kept, TempRaf::ALWAYS_KEEP);
    }
    EXPECT_TRUE(kept->isClosed());
    EXPECT_TRUE(fs::exists(dir_ / "kept"));
}

TEST_F(TempRafTest, DiscardedAfterCloseDoesNothingMore) {
    auto file = newFile();
    {
        TempRaf raf(file, TempRaf::ALWAYS_KEEP);
        raf.close();
        // Would the destructor still apply a policy, this one deletes.
        raf.setKeepPolicy(TempRaf::ALWAYS_DELETE);
    }
    EXPECT_TRUE(fs::exists(dir_ / "data"));
}

// A link that cannot close; the destructor must swallow that.
class StuckRaf : public FilterRaf {
public:
    using FilterRaf::FilterRaf;
    void close() override { throw platform::IOException("stuck"); }
};

TEST_F(TempRafTest, DestructorNeverThrows) {
    auto file = newFile();
    {
        TempRaf raf(std::make_shared<StuckRaf>(file));
        EXPECT_THROW(raf.close(), platform::IOException);
    }  // the destructor tries again and swallows the failure
    // Reached only if the destructor let nothing escape; destructors are noexcept by default, so
    // an escaping exception would end the whole process.
    SUCCEED();
}

}  // namespace
