/*
 * Checks the one TandrixAppUi instance of the process, its callback into the native stubs and its
 * search for a browser along PATH. Both the instance and PATH belong to the whole process, so the
 * tests reset the one and replace the other for a scope. The browser is a shell script that writes
 * down its arguments for the test to read.
 */
#include "tandrix/TandrixAppUi.h"

#include "NativeStubs.h"
#include "platform/Exception.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using tandrix::TandrixAppUi;

namespace {

// Replaces PATH for the life of the object.
struct ScopedPath {
    std::string old;
    explicit ScopedPath(const std::string& path) {
        // getenv() gives null for an unset PATH; old then stays empty.
        if (const char* p = std::getenv("PATH")) old = p;
        ::setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", old.c_str(), 1); }
};

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(TandrixAppUi, OneBridgePerProcessKeepsItsFirstVersion) {
    // Another test in this process may already have made the instance, and only the first call's
    // version counts.
    TandrixAppUi::resetForTests();
    auto first = TandrixAppUi::getInstance(true, "Korvane 4.2.0");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getVersion(), "Korvane 4.2.0");
    EXPECT_EQ(TandrixAppUi::getInstance(), first);
    EXPECT_EQ(TandrixAppUi::getInstance(false, "other")->getVersion(), "Korvane 4.2.0");
    TandrixAppUi::resetForTests();
    EXPECT_EQ(TandrixAppUi::getInstance()->getVersion(), "Tandrix");
}

TEST(TandrixAppUi, TestCallbackReachesTheTrayProgramOrFailsWithoutIt) {
    auto ui = TandrixAppUi::getInstance();
    {
        // The stubs end with this block, so the call after it runs without them.
        tandrixtest::NativeStubs stubs;
        ui->testCallback("Woohoo!");
        tandrix::TandrixNativeHelper::nativeDoExit();
        EXPECT_EQ(stubs.calls(), (std::vector<std::string>{"testCallback(Woohoo!)", "nativeDoExit()"}));
    }
    EXPECT_THROW(ui->testCallback("Woohoo!"), platform::UnsatisfiedLinkError);
}

TEST(TandrixAppUi, OpensOnlyWebUrlsWithTheUrlAsOneArgument) {
    testsupport::TempDir dir;
    const auto out = dir / "args";
    // The script writes to a .tmp file and then renames it, so once the file exists it is
    // complete. It calls /bin/mv by full path because PATH holds only test directories.
    auto browser = dir.write("bin/epiphany", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + out.string() + ".tmp'\n/bin/mv '" +
                                                 out.string() + ".tmp' '" + out.string() + "'\n");
    ::chmod(browser.c_str(), 0755);
    // The first directory is never created, so the search has to go on to the second.
    ScopedPath path((dir / "empty").string() + ":" + (dir / "bin").string());
    // A shell would split this at the space and semicolon and run the touch. The expected "1|" is
    // the script's argument count.
    const std::string url = "http://example.com/a b;$(touch x)&c=\"d\"";
    TandrixAppUi::openURL(url);
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(out); }));
    EXPECT_EQ(readFile(out), "1|" + url + "|");
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x/", "-new-window", "http://x/\n"})
        EXPECT_THROW(TandrixAppUi::openURL(refused), platform::IllegalArgumentException) << refused;
    // Destroyed before path, so the two restore PATH in the right order.
    ScopedPath none((dir / "empty").string());
    EXPECT_EQ(testsupport::messageOf([] { TandrixAppUi::openURL("https://example.com/"); }), "Could not find web browser");
}
