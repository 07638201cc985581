// The configurator over the real native library. GIO is sandboxed to a
// keyfile backend of this process and the data directory is a temporary
// home, so neither the desktop's settings nor the real home are touched.
#include "proxyconfig/Win32SystemProxyConfigurator.h"

#include "platform/Exception.h"
#include "platform/Resources.h"
#include "platform/SystemProperties.h"
#include "support/Eventually.h"
#include "support/GSettingsSandbox.h"
#include "support/TempDir.h"
#include "util/NativeDeployer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

namespace {

// Runs while static objects are set up, before main and so before a test can make GIO choose its
// settings backend. GIO keeps that choice for the life of the process, so installing the sandbox
// later would be too late.
static const bool sandboxed = testsupport::GSettingsSandbox::install();

namespace fs = std::filesystem;
using proxyconfig::Win32ProxySettings;
using proxyconfig::Win32SystemProxyConfigurator;
using testsupport::GSettingsSandbox;

// Sets all three texts, if need be to "", so a record made here has no text that is none. The
// records read back must equal these, which means the configurator reports empty texts and not
// missing ones.
Win32ProxySettings record(uint32_t flags, const std::string& proxy, const std::string& bypass,
                          const std::string& url, uint32_t autoDetect = 0) {
    Win32ProxySettings s;
    s.setConnectionFlags(flags);
    s.setProxy(proxy);
    s.setBypass(bypass);
    s.setAutoConfigUrl(url);
    s.setAutoDetectFlags(autoDetect);
    return s;
}

// What the desktop has before anyone changed it.
Win32ProxySettings desktopDefaults() { return record(0x1, "", "localhost;127.0.0.0/8;::1", ""); }

const std::string URL = "http://localhost:8001/proxy.pac";

// Direct (0x1) plus automatic configuration (0x4) with the script's URL; 0x10 is the auto-detect
// flag for not caching the proxy result. The tests use this record as the override.
Win32ProxySettings engineSettings() { return record(0x5, "", "", URL, 0x10); }

// Returns the message of the expected exception type. Another type is not caught and fails the
// test, and "<no failure>" shows up in the comparison when the call succeeds.
template <typename F>
std::string failureOf(F&& f) {
    try {
        f();
    } catch (const platform::IllegalStateException& e) {
        return e.getMessage();
    }
    return "<no failure>";
}

class Win32SystemProxyConfiguratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Replaced before the configurator is made, so that waits through this sleeper take no
        // time. GoogleTest runs TearDown even when SetUp skips, so the old sleeper is put back in
        // that case too.
        oldSleeper_ = util::NativeDeployer::setSleeper([](int64_t) {});
        if (util::NativeDeployer::findLibraries(platform::Resources::getEngineResources()).count("proxyconfig") == 0)
            GTEST_SKIP() << "no proxyconfig is listed for " << util::NativeDeployer::OS_ARCH();
        configurator_ = std::make_unique<Win32SystemProxyConfigurator>();
        if (!configurator_->usesDesktopSettings())
            GTEST_SKIP() << "the schema org.gnome.system.proxy is not installed (gsettings-desktop-schemas)";
        // The home directory is new for each test, but the sandboxed desktop settings belong to
        // the process and keep what the test before left. Writing the defaults gives the tests a
        // common start.
        configurator_->setProxySettings(desktopDefaults());
    }
    void TearDown() override { util::NativeDeployer::setSleeper(oldSleeper_); }

    fs::path keyFile(const std::string& name) const {
        return home_.path() / ".korvane" / "registry" / "Software" / "Ravaziv Adazizod" / "Tandrix" / (name + ".key");
    }

    util::NativeDeployer::Sleeper oldSleeper_;
    // Order matters here: the directory must exist before user.home points to it, and since
    // members are destroyed in reverse, the configurator goes first, then the property, then the
    // directory.
    testsupport::TempDir home_{"proxyconfig-home"};
    platform::ScopedSystemProperty homeProperty_{"user.home", home_.path().string()};
    std::unique_ptr<Win32SystemProxyConfigurator> configurator_;
};

// Writes through the configurator and reads twice: through it again, and with the gsettings tool,
// which sees what other programs see. The flags decide the mode: 0x1 gives 'none', 0x3 'manual',
// and 0x5 or 0x9 'auto'. The tool prints strings in quotes and numbers without.
TEST_F(Win32SystemProxyConfiguratorTest, RecordsReadBackAsWrittenAndStandInTheDesktopSettings) {
    struct Case {
        Win32ProxySettings settings;
        const char* mode;
        const char* httpHost;
        // The rows build on each other. An empty proxy clears the host but leaves the port as it
        // was, so the 0x5 row still expects the 3128 written by the row before it. Moving rows
        // changes this column.
        const char* httpsPort;
    } cases[] = {
        {record(0x1, "", "localhost", ""), "'none'", "''", "0"},
        {record(0x3, "http=proxy.test:8080;https=proxy.test:8443", "localhost;*.corp", ""), "'manual'",
         "'proxy.test'", "8443"},
        {record(0x3, "proxy.test:3128", "", "", 0x1), "'manual'", "'proxy.test'", "3128"},
        {record(0x5, "", "", URL, 0x10), "'auto'", "''", "3128"},
        // Detection: "auto" without a URL. The proxy is kept whatever the mode.
        {record(0x9, "h:1", "", "", 0x4), "'auto'", "'h'", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.toString());
        configurator_->setProxySettings(c.settings);
        EXPECT_EQ(configurator_->getProxySettings(), c.settings);
        EXPECT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy mode"), c.mode);
        EXPECT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy.http host"), c.httpHost);
        EXPECT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy.https port"), c.httpsPort);
    }
    // A text the desktop cannot hold is refused, and nothing changes.
    const auto before = configurator_->getProxySettings();
    for (const char* proxy : {"http=h:99999", "gopher=h:70", "a:1;b:2"}) {
        EXPECT_EQ(failureOf([&] { configurator_->setProxySettings(record(0x3, proxy, "", "")); }),
                  "Could not set proxy settings")
            << proxy;
    }
    EXPECT_EQ(configurator_->getProxySettings(), before);
}

// The plain round trip: an override saves the current settings as Backup and its own as Override,
// then applies them. A rollback that finds the override still in force restores the Backup and
// removes both keys.
TEST_F(Win32SystemProxyConfiguratorTest, OverrideThenRollbackPutsEveryFieldBackAndDeletesBothKeys) {
    const auto user = record(0x3, "http=proxy.test:8080;https=proxy.test:8443", "localhost;*.corp", "", 0x1);
    configurator_->setProxySettings(user);
    EXPECT_FALSE(configurator_->isBackupSet());
    // Clearing a key that is not there is an error, not a quiet success; the end of the test
    // expects the same after the rollback.
    EXPECT_EQ(failureOf([&] { configurator_->clearBackupSettings(); }), "Could not clear backup settings");

    configurator_->overrideProxySettings(engineSettings());
    EXPECT_EQ(configurator_->getProxySettings(), engineSettings());
    EXPECT_EQ(configurator_->getBackupSettings(), user);
    EXPECT_EQ(configurator_->getOverrideSettings(), engineSettings());
    EXPECT_TRUE(fs::is_regular_file(keyFile("Backup")));
    // Another program (the gsettings tool, libproxy, a browser) sees the engine's script.
    EXPECT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy mode"), "'auto'");
    EXPECT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy autoconfig-url"), "'" + URL + "'");

    configurator_->rollbackProxySettings();
    EXPECT_EQ(configurator_->getProxySettings(), user);
    EXPECT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy mode"), "'manual'");
    // Going back to 'manual' would already disable the script, but the URL has to go as well,
    // since it was empty in the user's settings.
    EXPECT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy autoconfig-url"), "''");
    EXPECT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy ignore-hosts"), "['localhost', '*.corp']");
    EXPECT_FALSE(configurator_->isBackupSet());
    EXPECT_FALSE(configurator_->isOverrideSet());
    EXPECT_FALSE(fs::exists(keyFile("Backup")));
    EXPECT_EQ(failureOf([&] { configurator_->getBackupSettings(); }), "Could not get backup settings");
    EXPECT_EQ(failureOf([&] { configurator_->clearOverrideSettings(); }), "Could not clear override settings");
}

// Rollback compares the current settings with the Override key. If they differ, someone has
// changed them since, so they stay and both keys are dropped. Rollback still counts as a success
// then: no exception is expected.
TEST_F(Win32SystemProxyConfiguratorTest, SettingsChangedWhileOverriddenStayAtRollback) {
    // By another program, seen once GIO has delivered its notice.
    configurator_->overrideProxySettings(engineSettings());
    ASSERT_EQ(GSettingsSandbox::run("gsettings set org.gnome.system.proxy mode none"), 0);
    // The change was made by another process, and its notice reaches this one at some later time.
    // Rolling back before that would compare stale settings, find them equal to the override and
    // undo the change.
    ASSERT_TRUE(testsupport::eventually([&] { return !configurator_->getProxySettings().isAutoConfigEnabled(); }))
        << configurator_->getProxySettings().toString();
    configurator_->rollbackProxySettings();
    EXPECT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy mode"), "'none'");
    EXPECT_FALSE(configurator_->isBackupSet());
    EXPECT_FALSE(configurator_->isOverrideSet());

    // The comparison is strict: an auto-detect flag that was added alone
    // counts as a change, and the Backup is dropped unapplied.
    configurator_->setProxySettings(desktopDefaults());
    configurator_->overrideProxySettings(engineSettings());
    auto touched = engineSettings();
    touched.setCacheInitRun(true);
    configurator_->setProxySettings(touched);
    configurator_->rollbackProxySettings();
    EXPECT_EQ(configurator_->getProxySettings(), touched);
    EXPECT_FALSE(configurator_->isBackupSet());
    EXPECT_FALSE(configurator_->isOverrideSet());
}

// An override either happens as a whole or leaves no trace. The rows make one of the two key files
// unwritable and then look at the settings, the desktop mode and the Backup that existed before.
TEST_F(Win32SystemProxyConfiguratorTest, FailedOverrideLeavesSettingsAndKeysAsTheyWere) {
    const auto user = record(0x3, "proxy.test:3128", "", "");
    const auto earlier = record(0x1, "", "old", "", 0x2);
    struct Case {
        const char* what;
        // An earlier Backup must come back with its old content; it may not be replaced by the
        // settings of the failed attempt.
        bool earlierBackup;
        const char* blocked;  // the key whose file cannot be written
    } cases[] = {
        {"override key unwritable, no keys before", false, "Override"},
        {"override key unwritable, a Backup before", true, "Override"},
        {"backup key unwritable", false, "Backup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configurator_->setProxySettings(user);
        if (c.earlierBackup) configurator_->setBackupSettings(earlier);
        // A directory where the key's file goes: the rename onto it fails.
        fs::create_directories(keyFile(c.blocked));
        EXPECT_EQ(failureOf([&] { configurator_->overrideProxySettings(engineSettings()); }),
                  "Could not override proxy settings");
        EXPECT_EQ(configurator_->getProxySettings(), user);
        EXPECT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy mode"), "'manual'");
        // Without an earlier Backup none may remain, or a later rollback would find one that
        // belongs to no override. The row that blocks the Backup file is left out, because the
        // test's own directory stands at that path.
        if (c.earlierBackup) {
            EXPECT_EQ(configurator_->getBackupSettings(), earlier);
        } else if (std::string(c.blocked) != "Backup") {
            EXPECT_FALSE(configurator_->isBackupSet());
        }
        // Clears up for the next row. The Backup is asked for first because clearing a missing one
        // throws, as it would after the rows that had none before.
        fs::remove_all(keyFile(c.blocked));
        if (configurator_->isBackupSet()) configurator_->clearBackupSettings();
    }
}

// A rollback with nothing to return to must fail without touching the current settings or the
// Override key. The second half expects the same when a Backup file exists but can't be read as
// settings.
TEST_F(Win32SystemProxyConfiguratorTest, RollbackWithoutBackupFailsAndChangesNothing) {
    configurator_->overrideProxySettings(engineSettings());
    configurator_->clearBackupSettings();
    EXPECT_EQ(failureOf([&] { configurator_->rollbackProxySettings(); }), "Could not rollback proxy settings");
    EXPECT_EQ(configurator_->getProxySettings(), engineSettings());
    EXPECT_TRUE(configurator_->isOverrideSet());

    // A key file that does not hold five well-typed values is no Backup.
    configurator_->setBackupSettings(desktopDefaults());
    // Reading inside a lambda closes the input stream before the same file is opened for writing
    // below.
    auto bytes = [&] {
        std::ifstream in(keyFile("Backup"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Byte 31 is the low byte of the first value's type: 12 bytes of header, 4 of name length and
    // 15 of name come before it. It changes from 4 to 1, and the file keeps its length.
    bytes[31] = 1;  // ConnectionFlags as REG_SZ
    {
        std::ofstream out(keyFile("Backup"), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // isBackupSet is still true for the damaged file, so a true answer does not promise that
    // getBackupSettings will succeed.
    EXPECT_TRUE(configurator_->isBackupSet());
    EXPECT_EQ(failureOf([&] { configurator_->getBackupSettings(); }), "Could not get backup settings");
    EXPECT_EQ(failureOf([&] { configurator_->rollbackProxySettings(); }), "Could not rollback proxy settings");
    EXPECT_EQ(configurator_->getProxySettings(), engineSettings());
}

TEST_F(Win32SystemProxyConfiguratorTest, VersionNamesTheLibraryInUse) {
    // regex_match has to cover the whole string, so text before or after the two numbers would
    // fail.
    EXPECT_TRUE(std::regex_match(configurator_->getWinInetVersion(), std::regex("WinInet Version [0-9]+\\.[0-9]+")))
        << configurator_->getWinInetVersion();
}

// Without the desktop's schema the library keeps the current settings in its
// own store; the tool shows the keys and runs the override and roll-back.
TEST(ProxyConfigTool, WithoutTheSchemaTheStoreHoldsTheCurrentSettings) {
    testsupport::TempDir dir("proxyconfig-tool");
    // The command goes through a shell, hence the quotes around the path. The store is a directory
    // of this test, not the one in the user's home.
    const std::string tool = std::string(TANDRIX_PROXYCONFIG_TOOL) + " --store '" + (dir / "store").string() + "'";
    // No schema directory at all: GIO finds no org.gnome.system.proxy.
    const std::string noSchema = "XDG_DATA_DIRS='" + (dir / "empty").string() + "' XDG_DATA_HOME='" +
                                 (dir / "empty").string() + "' GSETTINGS_SCHEMA_DIR= ";
    std::string out;
    ASSERT_EQ(GSettingsSandbox::run(noSchema + tool + " show", &out), 0) << out;
    // A store that holds nothing yet reports direct connection, flag 0x1, as the current settings.
    EXPECT_NE(out.find("Current (store):\n  ConnectionFlags = 1 (0x1)"), std::string::npos) << out;
    EXPECT_NE(out.find("Backup: not set\nOverride: not set"), std::string::npos) << out;

    // Given just a URL, the tool makes the record itself: flags 5 (direct and automatic
    // configuration), empty proxy and bypass, and auto-detect flag 16.
    ASSERT_EQ(GSettingsSandbox::run(noSchema + tool + " override http://127.0.0.1:9001/proxy.pac", &out), 0) << out;
    EXPECT_NE(out.find("Backup:\n  ConnectionFlags = 1 (0x1)"), std::string::npos) << out;
    EXPECT_NE(out.find("Override:\n  ConnectionFlags = 5 (0x5)\n  ProxyName = \"\"\n  Bypass = \"\"\n"
                       "  AutoconfigURL = \"http://127.0.0.1:9001/proxy.pac\"\n  AutodetectFlags = 16 (0x10)"),
              std::string::npos)
        << out;
    // In this mode the current settings are a key file too, next to where Backup and Override are
    // kept.
    EXPECT_TRUE(fs::is_regular_file(dir / "store" / "registry" / "Software" / "Ravaziv Adazizod" / "Tandrix" /
                                    "Current.key"));
    // The desktop's settings were never in play.
    EXPECT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy autoconfig-url"), "''");

    ASSERT_EQ(GSettingsSandbox::run(noSchema + tool + " rollback", &out), 0) << out;
    EXPECT_NE(out.find("Current (store):\n  ConnectionFlags = 1 (0x1)"), std::string::npos) << out;
    EXPECT_NE(out.find("Backup: not set\nOverride: not set"), std::string::npos) << out;
    // The first rollback used up the Backup, so a second one must fail with a nonzero exit code.
    // Standard error is joined to the output so that the message is found on either stream.
    EXPECT_NE(GSettingsSandbox::run(noSchema + tool + " rollback 2>&1", &out), 0);
    EXPECT_NE(out.find("Could not rollback proxy settings"), std::string::npos) << out;
}

}  // namespace
