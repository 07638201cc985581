#include "sparsefileutil/SparseFileCreator.h"

#include "platform/Resources.h"
#include "platform/SystemProperties.h"
#include "sparsefileutil/Win32SparseFileCreator.h"
#include "support/TempDir.h"
#include "util/NativeDeployer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using sparsefileutil::SparseFileCreator;
using sparsefileutil::Win32SparseFileCreator;

// The native library is deployed into "user.home" at its first use in the
// process; the home is a temporary directory, so the real one is never touched.
class SparseFileCreatorTest : public ::testing::Test {
protected:
    void SetUp() override { oldSleeper_ = util::NativeDeployer::setSleeper([](int64_t) {}); }
    void TearDown() override { util::NativeDeployer::setSleeper(oldSleeper_); }

    util::NativeDeployer::Sleeper oldSleeper_;
    testsupport::TempDir home_{"sparse-home"};
    platform::ScopedSystemProperty homeProperty_{"user.home", home_.path().string()};
    testsupport::TempDir dir_{"sparse-files"};
};

TEST_F(SparseFileCreatorTest, CreatesOnlyNewFiles) {
    fs::path file = dir_ / "content.dat";
    EXPECT_TRUE(SparseFileCreator::createSparseFile(file));
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);

    // An existing file is left as it is.
    fs::path existing = dir_.write("existing.dat", "keep me");
    EXPECT_FALSE(SparseFileCreator::createSparseFile(existing));
    std::ifstream in(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");

    // Nor is a link followed into creating its target.
    fs::path target = dir_ / "target.dat";
    fs::create_symlink(target, dir_ / "link.dat");
    EXPECT_FALSE(SparseFileCreator::createSparseFile(dir_ / "link.dat"));
    EXPECT_FALSE(fs::exists(target));

    EXPECT_FALSE(SparseFileCreator::createSparseFile(dir_ / "missing" / "content.dat"));
}

TEST_F(SparseFileCreatorTest, CreatedCacheFileHasHoles) {
    if (util::NativeDeployer::findLibraries(platform::Resources::getEngineResources()).count("sparsefileutil") == 0)
        GTEST_SKIP() << "no sparsefileutil is listed for " << util::NativeDeployer::OS_ARCH();
    if (!Win32SparseFileCreator::sparseFlagSupported(dir_.path().string()))
        GTEST_SKIP() << "the file system of " << dir_.path() << " keeps no holes (not ext4, tmpfs, xfs, ...)";

    fs::path file = dir_ / "cache.dat";
    ASSERT_TRUE(SparseFileCreator::createSparseFile(file));
    EXPECT_EQ(Win32SparseFileCreator::setSparseFlag(file.string()), 0);
    EXPECT_FALSE(Win32SparseFileCreator::querySparseFlag(file.string())) << "an empty file has no hole";
    // The open-file manager reserves the content's full length up front.
    fs::resize_file(file, 64ull << 20);
    EXPECT_TRUE(Win32SparseFileCreator::querySparseFlag(file.string()));

    // A file written through has none.
    fs::path dense = dir_ / "dense.dat";
    {
        std::ofstream out(dense, std::ios::binary);
        out << std::string(256 * 1024, 'x');
    }
    EXPECT_FALSE(Win32SparseFileCreator::querySparseFlag(dense.string()));
}

TEST_F(SparseFileCreatorTest, NativeFunctionsReportFailures) {
    if (util::NativeDeployer::findLibraries(platform::Resources::getEngineResources()).count("sparsefileutil") == 0)
        GTEST_SKIP() << "no sparsefileutil is listed for " << util::NativeDeployer::OS_ARCH();
    std::string missing = (dir_ / "missing.dat").string();
    // A file that cannot be opened is no success.
    EXPECT_EQ(Win32SparseFileCreator::setSparseFlag(missing), ENOENT);
    EXPECT_FALSE(Win32SparseFileCreator::querySparseFlag(missing));
    EXPECT_FALSE(Win32SparseFileCreator::sparseFlagSupported(missing));
    EXPECT_FALSE(Win32SparseFileCreator::querySparseFlag(dir_.path().string())) << "a directory";

    // A NUL would cut the path short and name another file.
    std::string real = dir_.write("real.dat", "x").string();
    EXPECT_EQ(Win32SparseFileCreator::setSparseFlag(real + std::string(1, '\0') + "tail"), EINVAL);
    EXPECT_EQ(Win32SparseFileCreator::setSparseFlag(real), 0);
}

}  // namespace
