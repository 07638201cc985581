// The loader's policy for the system proxy settings, over a configurator in
// memory that keeps Backup and Override as the native library does, and
// end to end over the native library on a sandboxed GSettings.
#include "tandrix/TandrixLoader.h"

#include "platform/Exception.h"
#include "platform/Resources.h"
#include "platform/Runtime.h"
#include "platform/SystemProperties.h"
#include "proxyconfig/SystemProxyConfigurator.h"
#include "proxyconfig/Win32SystemProxyConfigurator.h"
#include "support/GSettingsSandbox.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "util/NativeDeployer.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace {

// Runs during static initialization, before main, so the sandbox is in place before a test body
// can reach GSettings.
static const bool sandboxed = testsupport::GSettingsSandbox::install();

using proxyconfig::Win32ProxySettings;
using tandrix::TandrixLoader;

// Has to be the name the loader logs under: the captures and the level change in SetUp both go by
// it.
const char* const LOADER_LOG = "com.ravazivadazizod.tandrix.TandrixLoader";
// The script URL of a loader with an empty command line and no local host name set: localhost and
// the default port 8001.
const std::string OWN_URL = "http://localhost:8001/proxy.pac";

// In the flags, 0x2 switches the manual proxy on and 0x4 the script URL. So 0x3 is a manual proxy,
// 0x5 a script and 0x1 neither; a proxy or URL text without its bit is present but not in use.
Win32ProxySettings record(uint32_t flags, const std::string& proxy, const std::string& url,
                          uint32_t autoDetect = 0, const std::string& bypass = "") {
    Win32ProxySettings s;
    s.setConnectionFlags(flags);
    s.setProxy(proxy);
    s.setBypass(bypass);
    s.setAutoConfigUrl(url);
    s.setAutoDetectFlags(autoDetect);
    return s;
}

// Current settings and the two keys in memory, with the library's override
// and roll-back; a failure can be asked of the override.
class MemoryConfigurator : public proxyconfig::SystemProxyConfigurator {
public:
    Win32ProxySettings current = record(0x1, "", "");
    // An empty optional stands for a key that is not set, which is different from a key holding
    // blank settings.
    std::optional<Win32ProxySettings> backup, override_;
    bool failOverride = false;

    Win32ProxySettings getProxySettings() override { return current; }
    void setProxySettings(const Win32ProxySettings& s) override { current = s; }
    // The failure comes before any member changes, so a refused override leaves the current
    // settings and both keys as they were. Otherwise Backup is overwritten with whatever is
    // current, even if it already held something; a caller that finds an earlier run's settings
    // installed must not lose the user's Backup this way.
    void overrideProxySettings(const Win32ProxySettings& s) override {
        if (failOverride) throw platform::IllegalStateException("Could not override proxy settings");
        backup = current;
        current = s;
        override_ = s;
    }
    // Without a Backup this throws and changes nothing. On success both keys are emptied, so a
    // second call in a row throws.
    void rollbackProxySettings() override {
        if (!backup) throw platform::IllegalStateException("Could not rollback proxy settings");
        // The Backup returns only if nobody touched the settings since the override. If current
        // differs from Override in any field, the newer settings stay and the Backup is dropped.
        if (!override_ || current == *override_) current = *backup;
        backup.reset();
        override_.reset();
    }
    Win32ProxySettings getBackupSettings() override { return need(backup, "Could not get backup settings"); }
    void setBackupSettings(const Win32ProxySettings& s) override { backup = s; }
    void clearBackupSettings() override { clear(backup, "Could not clear backup settings"); }
    bool isBackupSet() override { return backup.has_value(); }
    Win32ProxySettings getOverrideSettings() override { return need(override_, "Could not get override settings"); }
    void setOverrideSettings(const Win32ProxySettings& s) override { override_ = s; }
    void clearOverrideSettings() override { clear(override_, "Could not clear override settings"); }
    bool isOverrideSet() override { return override_.has_value(); }
    std::string getWinInetVersion() override { return "WinInet Version 0.0"; }

private:
    // Reading an unset key is a failure, not an empty record, so callers have to ask isBackupSet
    // or isOverrideSet first or be ready for the exception.
    static Win32ProxySettings need(const std::optional<Win32ProxySettings>& s, const char* failure) {
        if (!s) throw platform::IllegalStateException(failure);
        return *s;
    }
    // Clearing a key that is not set fails as well, so this cannot be called twice in a row for
    // one key.
    static void clear(std::optional<Win32ProxySettings>& s, const char* failure) {
        if (!s) throw platform::IllegalStateException(failure);
        s.reset();
    }
};

// The logger level, the configurator factory, the shutdown hooks and the system properties belong
// to the whole process, not to one loader. The fixture therefore sets each to a known state before
// a test and puts back the level and the factory afterwards, so that tests do not depend on their
// order.
class TandrixLoaderProxySettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The loader's info lines are part of what is checked.
        oldLevel_ = loaderLogger_->getLevel();
        // Debug and not info, because the test of the missing library captures debug lines too.
        loaderLogger_->setLevel(log4cxx::Level::getDebug());
        platform::Runtime::removeShutdownHook(TandrixLoader::ProxyRollbackHook::NAME);
        // The lambda reads configurator_ when it is called, so a test can put a new object into
        // the member and the loader picks it up without a new factory.
        oldFactory_ = TandrixLoader::setConfiguratorFactory([this] { return configurator_; });
    }
    void TearDown() override {
        loaderLogger_->setLevel(oldLevel_);
        // The factory installed by SetUp captures this fixture, so it must not outlive it.
        TandrixLoader::setConfiguratorFactory(oldFactory_);
        platform::Runtime::removeShutdownHook(TandrixLoader::ProxyRollbackHook::NAME);
    }
    // Goes through the names registered in the process; a hook left by an earlier test or case
    // would count, which is why it is removed before each.
    static bool hookRegistered() {
        for (const auto& name : platform::Runtime::getShutdownHookNames())
            if (name == TandrixLoader::ProxyRollbackHook::NAME) return true;
        return false;
    }
    // Matches a part of a line, so expected texts can leave out what the loader puts around them.
    static bool hasLine(const testsupport::LogCapture& log, const std::string& text) {
        for (const auto& line : log.lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    log4cxx::LoggerPtr loaderLogger_ = log4cxx::Logger::getLogger(LOADER_LOG);
    log4cxx::LevelPtr oldLevel_;
    std::shared_ptr<MemoryConfigurator> configurator_ = std::make_shared<MemoryConfigurator>();
    TandrixLoader::ConfiguratorFactory oldFactory_;
    // Unset for each test, so that values from outside do not steer the loader. The loader also
    // writes http.proxyHost and http.proxyPort itself when it copies a manual proxy.
    platform::ScopedSystemProperty noProxyConfig_{"tandrix.noProxyConfig", std::nullopt};
    platform::ScopedSystemProperty proxyHost_{"http.proxyHost", std::nullopt};
    platform::ScopedSystemProperty proxyPort_{"http.proxyPort", std::nullopt};
    platform::ScopedSystemProperty localHost_{"tandrix.localHostName", std::nullopt};
};

TEST_F(TandrixLoaderProxySettingsTest, DesiredSettingsNameTheEnginesScript) {
    TandrixLoader loader;
    loader.parseCommandLine({});
    auto desired = loader.getDesiredSettings();
    // 0x5 has the script bit 0x4 set and the manual proxy bit 0x2 clear.
    EXPECT_EQ(desired.getConnectionFlags(), 0x5u);
    EXPECT_EQ(desired.getAutoDetectFlags(), 0x10u);
    // Present but empty: an unset optional would not compare equal here.
    EXPECT_EQ(desired.getProxy(), std::optional<std::string>(""));
    EXPECT_EQ(desired.getBypass(), std::optional<std::string>(""));
    EXPECT_EQ(desired.getAutoConfigUrl(), std::optional<std::string>(OWN_URL));
    // Built once: a later change of the setting does not move it.
    platform::ScopedSystemProperty other("tandrix.localHostName", std::string("elsewhere"));
    // The first value came from getDesiredSettings above; had the URL been built anew, it would
    // name "elsewhere".
    EXPECT_EQ(loader.getAutoConfigUrlString(), OWN_URL);
}

// The loader installs its settings unless one of three things holds: the script flag is set
// together with a URL, the manual proxy flag is set, or tandrix.noProxyConfig is "true" in any
// letter case. A manual proxy is copied to the http.proxy properties even when no configuration is
// asked for.
TEST_F(TandrixLoaderProxySettingsTest, UsersOwnConfigurationIsLeftAloneAndAManualProxyIsCopied) {
    // The installs field covers the override and the hook together, as one never happens without
    // the other. The host and port are the properties expected afterwards, empty meaning unset; a
    // null line means no log text is checked. For example, "https=s.test:8443;http=h.test:8080"
    // gives h.test and 8080, although the https entry comes first, while ":8080" sets neither
    // property, not even the port.
    struct Case {
        const char* what;
        Win32ProxySettings current;
        std::optional<std::string> noProxyConfig;
        bool installs;
        std::optional<std::string> host, port;
        const char* line;
    } cases[] = {
        {"a script URL", record(0x5, "", "http://wpad.test/x.pac"), std::nullopt, false, {}, {},
         "Detected pre-existing proxy auto config URL"},
        {"the script flag without a URL", record(0x5, "", ""), std::nullopt, true, {}, {}, nullptr},
        {"a script URL without its flag", record(0x1, "", "http://wpad.test/x.pac"), std::nullopt, true, {}, {},
         nullptr},
        {"host and port", record(0x3, "proxy.test:8080", ""), std::nullopt, false, "proxy.test", "8080", nullptr},
        {"host alone", record(0x3, "proxy.test", ""), std::nullopt, false, "proxy.test", {}, nullptr},
        // An empty port is never set.
        {"host and an empty port", record(0x3, "proxy.test:", ""), std::nullopt, false, "proxy.test", {}, nullptr},
        {"an empty host", record(0x3, ":8080", ""), std::nullopt, false, {}, {},
         "Empty proxy host string -- couldn't set value"},
        // A list gives its http entry, else its first.
        {"a list", record(0x3, "https=s.test:8443;http=h.test:8080", ""), std::nullopt, false, "h.test", "8080",
         nullptr},
        {"a list without http", record(0x3, "ftp=f.test:21;socks=s.test:1080", ""), std::nullopt, false, "f.test",
         "21", nullptr},
        {"a proxy text without its flag", record(0x1, "proxy.test:8080", ""), std::nullopt, true, {}, {}, nullptr},
        {"no configuration asked", record(0x1, "", ""), "TRUE", false, {}, {},
         "tandrix.noProxyConfig=true -- Not configuring system proxy settings"},
        {"no configuration asked, a manual proxy", record(0x3, "proxy.test:8080", ""), "true", false, "proxy.test",
         "8080", nullptr},
        {"no configuration asked otherwise", record(0x1, "", ""), "yes", true, {}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each case, so no Backup or Override is carried over from the case
        // before.
        configurator_ = std::make_shared<MemoryConfigurator>();
        configurator_->current = c.current;
        platform::ScopedSystemProperty noProxyConfig("tandrix.noProxyConfig", c.noProxyConfig);
        // Scoped to the case: a host copied in one round must not be found in the next, where the
        // properties may be expected unset.
        platform::ScopedSystemProperty host("http.proxyHost", std::nullopt);
        platform::ScopedSystemProperty port("http.proxyPort", std::nullopt);
        // An earlier case may have registered the hook, which would make the check below true for
        // a case that installs nothing.
        platform::Runtime::removeShutdownHook(TandrixLoader::ProxyRollbackHook::NAME);
        testsupport::LogCapture info(LOADER_LOG, log4cxx::Level::INFO_INT);
        TandrixLoader loader;
        loader.parseCommandLine({});
        loader.configureSystemProxySettings();
        if (c.installs) {
            EXPECT_EQ(configurator_->current, loader.getDesiredSettings());
            // The Backup has to be the case's own settings, unused script or proxy text included,
            // since that is what the exit restores.
            EXPECT_EQ(configurator_->backup, std::optional<Win32ProxySettings>(c.current));
        } else {
            // Left alone means no override at all: the settings are unchanged and no Backup was
            // made.
            EXPECT_EQ(configurator_->current, c.current);
            EXPECT_FALSE(configurator_->backup.has_value());
        }
        EXPECT_EQ(hookRegistered(), c.installs);
        EXPECT_EQ(platform::SystemProperties::getProperty("http.proxyHost"), c.host);
        EXPECT_EQ(platform::SystemProperties::getProperty("http.proxyPort"), c.port);
        if (c.line) {
            EXPECT_TRUE(hasLine(info, c.line)) << c.line;
        }
    }
}

TEST_F(TandrixLoaderProxySettingsTest, HookRollsBackAndClearsOnlyTheEnginesUrl) {
    // The bypass text sets this record apart from the configurator's initial one, so the check
    // after the hook shows that the whole record came back.
    const auto user = record(0x1, "", "", 0, "localhost");
    configurator_->current = user;
    TandrixLoader loader;
    loader.parseCommandLine({});
    loader.configureSystemProxySettings();
    ASSERT_TRUE(hookRegistered());
    // Runs the registered hooks inside the test, in place of a real exit.
    ASSERT_TRUE(platform::Runtime::runShutdownHooks(10000));
    EXPECT_EQ(configurator_->current, user);
    EXPECT_FALSE(configurator_->isBackupSet());
    EXPECT_FALSE(configurator_->isOverrideSet());

    // Changed by the user meanwhile: kept, less the engine's URL.
    loader.configureSystemProxySettings();
    // This no longer equals the Override, so the roll-back keeps it and drops the Backup. The
    // loader then finds its own URL still there and removes it with its flag: 0x7 less 0x4 is 0x3,
    // while the proxy and the 0x10 stay.
    configurator_->current = record(0x7, "proxy.test:1", OWN_URL, 0x10);
    ASSERT_TRUE(platform::Runtime::runShutdownHooks(10000));
    EXPECT_EQ(configurator_->current, record(0x3, "proxy.test:1", "", 0x10));

    // Without a Backup the failure is logged and only the engine's URL goes.
    testsupport::LogCapture errors(LOADER_LOG, log4cxx::Level::ERROR_INT);
    // The roll-back above emptied both keys, so the configurator throws here. The loader must
    // catch that and still clear its own URL and flag; a URL that is not the engine's keeps both.
    for (const auto& url : {OWN_URL, std::string("http://wpad.test/x.pac")}) {
        configurator_->current = record(0x5, "", url);
        loader.rollbackProxySettings(configurator_);
        EXPECT_EQ(configurator_->current.getAutoConfigUrl(), url == OWN_URL ? "" : url);
        EXPECT_EQ(configurator_->current.isAutoConfigEnabled(), url != OWN_URL);
    }
    EXPECT_TRUE(hasLine(errors, "Caught exception rolling back system proxy settings:"));
    EXPECT_TRUE(hasLine(errors, "Could not rollback proxy settings"));
}

// The hook may be registered only after the override has succeeded. Registered earlier, it would
// run a roll-back at exit for settings that were never installed. The exception itself reaches the
// caller.
TEST_F(TandrixLoaderProxySettingsTest, FailedOverrideRegistersNoHook) {
    configurator_->failOverride = true;
    TandrixLoader loader;
    loader.parseCommandLine({});
    EXPECT_THROW(loader.configureSystemProxySettings(), platform::IllegalStateException);
    EXPECT_FALSE(hookRegistered());
}

// An earlier run that was killed left its settings installed with the
// user's in Backup: the next start must take them over, not back them up.
TEST_F(TandrixLoaderProxySettingsTest, SettingsLeftByAKilledRunAreRolledBackAtThisExit) {
    const auto user = record(0x3, "proxy.test:3128", "", 0, "localhost");
    // The killed run may have used the same port as this one or another. With port 9000 the
    // installed URL is not this loader's own, so comparing URLs alone would take it for a script
    // the user had chosen.
    for (const std::string& earlierUrl : {OWN_URL, std::string("http://localhost:9000/proxy.pac")}) {
        SCOPED_TRACE(earlierUrl);
        configurator_ = std::make_shared<MemoryConfigurator>();
        // The killed run's state: its settings current, the user's in Backup.
        const auto earlier = record(0x5, "", earlierUrl, 0x10);
        configurator_->backup = user;
        configurator_->override_ = earlier;
        configurator_->current = earlier;
        platform::Runtime::removeShutdownHook(TandrixLoader::ProxyRollbackHook::NAME);

        TandrixLoader loader;
        loader.parseCommandLine({});
        loader.configureSystemProxySettings();
        // A plain override would have put the killed run's settings here and lost the user's.
        EXPECT_EQ(configurator_->backup, std::optional<Win32ProxySettings>(user));
        EXPECT_EQ(configurator_->current.getAutoConfigUrl(), OWN_URL);
        ASSERT_TRUE(hookRegistered());
        ASSERT_TRUE(platform::Runtime::runShutdownHooks(10000));
        // The configurator restores the Backup only if Override equals the current settings or is
        // unset. The start therefore cannot leave the old Override beside a new URL, or the exit
        // would keep the engine's settings.
        EXPECT_EQ(configurator_->current, user);
        EXPECT_FALSE(configurator_->isBackupSet());
    }
}

// The uninstall path runs on a loader that was never started: the URL to
// clear is the one the Override key held, else the default port's.
TEST_F(TandrixLoaderProxySettingsTest, UninstallClearsTheUrlTheOverrideHeld) {
    // Port 9000 differs from the default 8001, so the URL can be recognized only through the
    // Override key.
    const std::string earlierUrl = "http://localhost:9000/proxy.pac";
    configurator_->backup = record(0x1, "", "");
    configurator_->override_ = record(0x5, "", earlierUrl, 0x10);
    // Changed since (only a flag): the roll-back keeps the current settings.
    configurator_->current = record(0x5, "", earlierUrl, 0x30);
    TandrixLoader loader;
    loader.rollbackProxySettings(TandrixLoader::getConfigurator());
    // The 0x30 differs from the Override's 0x10, so the roll-back keeps the current record; the
    // URL then goes and 0x5 becomes 0x1. The roll-back empties the Override key, so the loader has
    // to read the URL from it beforehand.
    EXPECT_EQ(configurator_->current, record(0x1, "", "", 0x30));
    EXPECT_FALSE(configurator_->isOverrideSet());

    // Both keys are empty by now, so the roll-back fails and the URL to clear falls back to the
    // default port's.
    configurator_->current = record(0x5, "", OWN_URL);
    loader.rollbackProxySettings(TandrixLoader::getConfigurator());
    EXPECT_EQ(configurator_->current, record(0x1, "", ""));
}

TEST_F(TandrixLoaderProxySettingsTest, ConfiguratorThatCannotBeMadeIsSkipped) {
    TandrixLoader::setConfiguratorFactory(
        []() -> TandrixLoader::ConfiguratorPtr { throw platform::UnsatisfiedLinkError("no library"); });
    testsupport::LogCapture warnings(LOADER_LOG);
    // A failure to make the configurator becomes a warning and a null pointer, not an exception.
    EXPECT_EQ(TandrixLoader::getConfigurator(), nullptr);
    EXPECT_TRUE(hasLine(warnings, "Class 'com.ravazivadazizod.proxyconfig.Win32SystemProxyConfigurator' failure: skipping."));
    TandrixLoader loader;
    loader.parseCommandLine({});
    // Both steps have to accept a missing configurator: an exception from either would fail the
    // test.
    loader.configureSystemProxySettings();
    loader.rollbackProxySettings(nullptr);
    EXPECT_FALSE(hookRegistered());
}

TEST_F(TandrixLoaderProxySettingsTest, LibraryNotListedForThePlatformGivesNoConfiguratorAndTheStartGoesOn) {
    // The engine's own list, its Linux proxy entry left out.
    std::string unlisted;
    {
        const std::string engineList(
            platform::Resources::getEngineResources().getResource(util::NativeDeployer::LIST_RESOURCE)->getText());
        std::istringstream lines(engineList);
        for (std::string line; std::getline(lines, line);) {
            // Drops the properties that describe the Linux library; its name in the list of keys
            // is cut out separately below.
            if (line.rfind("com.ravazivadazizod.native.proxyconfig-linux-amd64.", 0) == 0) continue;
            const std::string keys = std::string(util::NativeDeployer::KEYS_KEY) + "=";
            if (line.rfind(keys, 0) == 0) {
                // The leading comma goes with the name, so the remaining list stays well formed.
                // This needs the entry not to be the first one; the assertion stops the test if
                // the text is not found.
                const std::string entry = ",proxyconfig-linux-amd64";
                const auto at = line.find(entry);
                ASSERT_NE(at, std::string::npos) << line;
                line.erase(at, entry.size());
            }
            unlisted += line + "\n";
        }
    }
    // Shows that the filter left the other platforms' entries in place, so the first case really
    // has a list that only lacks this platform.
    ASSERT_NE(unlisted.find("proxyconfig-win32.osarch=win32"), std::string::npos) << unlisted;
    struct Case {
        const char* name;
        std::optional<std::string> list;
        const char* extraLine;
    } cases[] = {
        {"listed for other platforms only", unlisted, nullptr},
        {"no library list", std::nullopt, nullptr},
        {"a list without its keys", std::string("#nothing here\n"), "No native library list: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Resources resources;
        // With no list the resource is not added at all, which is a different case from a list
        // that has no keys line.
        if (c.list) resources.add(util::NativeDeployer::LIST_RESOURCE, *c.list);
        testsupport::LogCapture debug(LOADER_LOG, log4cxx::Level::DEBUG_INT);
        EXPECT_EQ(TandrixLoader::getConfigurator(resources), nullptr);
        EXPECT_TRUE(hasLine(debug, "Not windows, no proxy configurator exists"));
        if (c.extraLine) {
            EXPECT_TRUE(hasLine(debug, c.extraLine));
        }

        // The start step finds no configurator, says so and goes on.
        TandrixLoader::setConfiguratorFactory([&resources] { return TandrixLoader::getConfigurator(resources); });
        TandrixLoader loader;
        loader.parseCommandLine({});
        EXPECT_NO_THROW(loader.configureSystemProxySettings());
        EXPECT_TRUE(hasLine(debug, "No proxy configurator, cannot set proxy settings"));
        EXPECT_FALSE(hookRegistered());
        EXPECT_FALSE(platform::SystemProperties::getProperty("http.proxyHost"));
        EXPECT_NO_THROW(loader.rollbackProxySettings(TandrixLoader::getConfigurator()));
        TandrixLoader::setConfiguratorFactory([this] { return configurator_; });
    }
}

// The whole road over the native library: the desktop's settings point at
// the engine while it runs and come back exactly at exit.
TEST(TandrixLoaderProxySettingsNative, StartAndExitOverTheDesktopSettings) {
    // Waits that go through the deployer's sleeper return at once; the old sleeper is put back at
    // the end.
    auto oldSleeper = util::NativeDeployer::setSleeper([](int64_t) {});
    testsupport::TempDir home("loader-proxy-home");
    platform::ScopedSystemProperty homeProperty("user.home", home.path().string());
    // There is no fixture here, so a hook left by another test has to be removed by hand.
    platform::Runtime::removeShutdownHook(TandrixLoader::ProxyRollbackHook::NAME);
    // Uses the loader's regular factory, and so depends on the fixture's TearDown having restored
    // it.
    auto configurator = TandrixLoader::getConfigurator();
    ASSERT_NE(configurator, nullptr) << "the native library is listed for Linux";
    // The cast is unchecked and relies on the regular factory making this class. Without the
    // desktop's schema there is nothing to compare, so the test is skipped.
    if (!std::static_pointer_cast<proxyconfig::Win32SystemProxyConfigurator>(configurator)->usesDesktopSettings())
        GTEST_SKIP() << "the schema org.gnome.system.proxy is not installed";
    using testsupport::GSettingsSandbox;
    // Starts from the schema's defaults, so that mode 'none' and an empty URL are the known state
    // to return to.
    ASSERT_EQ(GSettingsSandbox::run("gsettings reset-recursively org.gnome.system.proxy"), 0);
    ASSERT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy mode"), "'none'");
    const auto before = configurator->getProxySettings();

    TandrixLoader loader;
    loader.parseCommandLine({});
    loader.configureSystemProxySettings();
    EXPECT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy mode"), "'auto'");
    // The gsettings tool prints strings in single quotes, so the expected values carry them too.
    EXPECT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy autoconfig-url"), "'" + OWN_URL + "'");
    // Mode 'none' is read as 0x1, with neither a proxy nor a script, and that is what the start
    // has to save before it installs 0x5.
    EXPECT_EQ(configurator->getBackupSettings().getConnectionFlags(), 0x1u);
    EXPECT_EQ(configurator->getOverrideSettings().getConnectionFlags(), 0x5u);
    EXPECT_EQ(configurator->getOverrideSettings().getAutoDetectFlags(), 0x10u);

    ASSERT_TRUE(platform::Runtime::runShutdownHooks(10000));
    platform::Runtime::removeShutdownHook(TandrixLoader::ProxyRollbackHook::NAME);
    // Compared both as a record and through gsettings below, so a field the configurator does not
    // report wrongly to itself is also checked at the desktop's side.
    EXPECT_EQ(configurator->getProxySettings(), before);
    EXPECT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy mode"), "'none'");
    EXPECT_EQ(GSettingsSandbox::gsettings("get org.gnome.system.proxy autoconfig-url"), "''");
    EXPECT_FALSE(configurator->isBackupSet());
    EXPECT_FALSE(configurator->isOverrideSet());
    util::NativeDeployer::setSleeper(oldSleeper);
}

}  // namespace
