/*
 * Forwards proxy settings operations to C functions that are looked up by name in a native
 * library, deployed and loaded on first use. Each public operation but the version query picks an
 * entry of the function table with a pointer to member and hands it to a helper: get reads a
 * record, put writes one, act runs a command and call returns a raw answer. The helpers first
 * check that the function was found, then take the shared lock, pass on the store directory and
 * make the call. A zero result becomes an IllegalStateException, except for the yes/no questions,
 * where it means no.
 */
#include "proxyconfig/Win32SystemProxyConfigurator.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Resources.h"
#include "util/FileUtil.h"
#include "util/NativeDeployer.h"

#include "proxyconfig.h"

#include <cstdio>
#include <dlfcn.h>
#include <exception>
#include <mutex>

namespace proxyconfig {

namespace {

// Made on first use, so it does not depend on the order in which static objects of different
// source files are initialised.
const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger(Win32SystemProxyConfigurator::CLASS_NAME);
    return log;
}

using GetFn = int32_t (*)(ProxyConfigSettings*);
using SetFn = int32_t (*)(const ProxyConfigSettings*);
using VoidFn = int32_t (*)();
using VersionFn = int32_t (*)(char*, size_t);
using FreeFn = void (*)(ProxyConfigSettings*);
using DirectoryFn = int32_t (*)(const char*);

// A null entry means the function was not found, whether the library is not listed, failed to load
// or lacks that symbol. Entries of one signature share a type, so a single helper can serve them
// all.
struct Library {
    // Set when the library was listed but did not load.
    std::exception_ptr loadFailure;
    GetFn getProxySettings = nullptr;
    SetFn setProxySettings = nullptr;
    SetFn overrideProxySettings = nullptr;
    VoidFn rollbackProxySettings = nullptr;
    GetFn getBackupSettings = nullptr;
    SetFn setBackupSettings = nullptr;
    VoidFn clearBackupSettings = nullptr;
    // Zero is an ordinary answer from this function, so it must go through call and not act, which
    // would throw.
    VoidFn isBackupSet = nullptr;
    GetFn getOverrideSettings = nullptr;
    SetFn setOverrideSettings = nullptr;
    VoidFn clearOverrideSettings = nullptr;
    VoidFn isOverrideSet = nullptr;
    VersionFn getWinInetVersion = nullptr;
    // Frees the texts that a getter put into a record; get refuses to start without it.
    FreeFn freeSettings = nullptr;
    // The one optional entry: prepare does nothing when it is null, where the others go through
    // require.
    DirectoryFn setStoreDirectory = nullptr;
    VoidFn usesGSettings = nullptr;
};

// Fn is deduced from the table field, so the cast takes the field's type. Nothing checks that type
// against the library, so a changed signature there must be changed in the table too. A missing
// symbol is stored as null.
template <typename Fn>
void resolve(void* handle, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(::dlsym(handle, name));
}

// Has three outcomes: an empty table when the library is not listed, a table holding only
// loadFailure when loading throws, and otherwise the resolved entries.
Library loadLibrary() {
    Library library;
    auto deployed = util::NativeDeployer::deployLibrary(platform::Resources::getEngineResources(),
                                                        Win32SystemProxyConfigurator::LIBRARY_NAME);
    if (!deployed) {
        std::fputs("Unable to find native library for proxyconfig\n", stdout);
        std::fflush(stdout);
        return library;
    }
    LOG4CXX_DEBUG(logger(), "Loading " << deployed->getPath().string());
    try {
        void* handle = deployed->load();
        resolve(handle, "getProxySettings", library.getProxySettings);
        resolve(handle, "setProxySettings", library.setProxySettings);
        resolve(handle, "overrideProxySettings", library.overrideProxySettings);
        resolve(handle, "rollbackProxySettings", library.rollbackProxySettings);
        resolve(handle, "getBackupSettings", library.getBackupSettings);
        resolve(handle, "setBackupSettings", library.setBackupSettings);
        resolve(handle, "clearBackupSettings", library.clearBackupSettings);
        resolve(handle, "isBackupSet", library.isBackupSet);
        resolve(handle, "getOverrideSettings", library.getOverrideSettings);
        resolve(handle, "setOverrideSettings", library.setOverrideSettings);
        resolve(handle, "clearOverrideSettings", library.clearOverrideSettings);
        resolve(handle, "isOverrideSet", library.isOverrideSet);
        resolve(handle, "getWinInetVersion", library.getWinInetVersion);
        // The exported names of this and the next two entries differ from their fields; callers of
        // require pass the exported name so that the error text shows it.
        resolve(handle, "proxyconfigFreeSettings", library.freeSettings);
        resolve(handle, "proxyconfigSetStoreDirectory", library.setStoreDirectory);
        resolve(handle, "proxyconfigUsesGSettings", library.usesGSettings);
    } catch (const platform::UnsatisfiedLinkError&) {
        // Kept and not thrown on: an exception leaving the initialiser of the static in library()
        // would leave it unset, and the next caller would try to load again.
        library.loadFailure = std::current_exception();
    }
    return library;
}

const Library& library() {
    // Once per process, thread-safe by the rules of statics; never unloaded,
    // as a hook may call it while the process ends.
    static const Library* loaded = new Library(loadLibrary());
    return *loaded;
}

// One lock for all library functions, never destroyed so that calls during process exit still find
// it. It is not recursive: code that runs under it, such as prepare, must not take it again.
std::mutex& callLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}

// Turns a null entry into an error at the time of use, with a text such as "Native function not
// available: proxyconfig.setProxySettings".
template <typename Fn>
Fn require(Fn fn, const char* name) {
    if (fn == nullptr)
        throw platform::UnsatisfiedLinkError(std::string("Native function not available: ") +
                                             Win32SystemProxyConfigurator::LIBRARY_NAME + "." + name);
    return fn;
}

// Tells the library where its keys live before each call.
void prepare() {
    // The caller must hold callLock, so that no other thread's call comes between setting the
    // directory and using it.
    const Library& lib = library();
    if (lib.setStoreDirectory == nullptr) return;
    auto dir = util::FileUtil::getBelmoorDir();
    // An absolute path keeps its meaning if the working directory changes; with no data directory
    // the library is given null, not an empty path.
    std::string text = dir ? std::filesystem::absolute(*dir).string() : std::string();
    lib.setStoreDirectory(text.empty() ? nullptr : text.c_str());
}

// A record whose texts this object owns for the length of a call.
class NativeRecord {
public:
    // An absent text is passed as an empty one, so the record has no null pointers. Those pointers
    // lead into this object's own strings: a copy would still point into the original, so use it
    // in place as a local.
    explicit NativeRecord(const Win32ProxySettings& settings)
        : proxy_(settings.getProxy().value_or("")),
          bypass_(settings.getBypass().value_or("")),
          url_(settings.getAutoConfigUrl().value_or("")) {
        record_.connectionFlags = settings.getConnectionFlags();
        record_.autoDetectFlags = settings.getAutoDetectFlags();
        record_.proxy = proxy_.data();
        record_.bypass = bypass_.data();
        record_.autoConfigUrl = url_.data();
    }
    const ProxyConfigSettings* get() const { return &record_; }
    // A text holding a NUL cannot pass to the library whole.
    bool passable() const {
        // C code stops at the first NUL, so a text of "a", NUL, "b" would arrive as just "a".
        return proxy_.find('\0') == std::string::npos && bypass_.find('\0') == std::string::npos &&
               url_.find('\0') == std::string::npos;
    }

private:
    std::string proxy_;
    std::string bypass_;
    std::string url_;
    ProxyConfigSettings record_{};
};

// Copies every text, so the record can be released afterwards. A null text is set as an empty
// string and not left absent.
Win32ProxySettings fromNative(const ProxyConfigSettings& record) {
    Win32ProxySettings settings;
    settings.setConnectionFlags(record.connectionFlags);
    settings.setAutoDetectFlags(record.autoDetectFlags);
    settings.setProxy(std::string(record.proxy ? record.proxy : ""));
    settings.setBypass(std::string(record.bypass ? record.bypass : ""));
    settings.setAutoConfigUrl(std::string(record.autoConfigUrl ? record.autoConfigUrl : ""));
    return settings;
}

Win32ProxySettings get(GetFn Library::*member, const char* name, const char* failure) {
    const Library& lib = library();
    GetFn fn = require(lib.*member, name);
    // Required before the getter runs, so that no record is filled without a means to free it.
    FreeFn release = require(lib.freeSettings, "proxyconfigFreeSettings");
    std::lock_guard<std::mutex> lock(callLock());
    prepare();
    // Zeroed first, so a text the library leaves untouched is null and reads as empty.
    ProxyConfigSettings record{};
    if (fn(&record) == 0) throw platform::IllegalStateException(failure);
    Win32ProxySettings settings = fromNative(record);
    release(&record);
    return settings;
}

// A text with a NUL is refused before the lock is taken and with the same message as a library
// failure, so nothing is written cut short.
void put(SetFn Library::*member, const char* name, const Win32ProxySettings& settings, const char* failure) {
    SetFn fn = require(library().*member, name);
    NativeRecord record(settings);
    if (!record.passable()) throw platform::IllegalStateException(failure);
    std::lock_guard<std::mutex> lock(callLock());
    prepare();
    if (fn(record.get()) == 0) throw platform::IllegalStateException(failure);
}

// Returns the library's raw result, since only the caller knows whether zero means failure or no.
int32_t call(VoidFn Library::*member, const char* name) {
    VoidFn fn = require(library().*member, name);
    std::lock_guard<std::mutex> lock(callLock());
    prepare();
    return fn();
}

void act(VoidFn Library::*member, const char* name, const char* failure) {
    if (call(member, name) == 0) throw platform::IllegalStateException(failure);
}

}  // namespace

Win32SystemProxyConfigurator::Win32SystemProxyConfigurator() {
    const Library& lib = library();
    // Rethrowing leaves the stored exception in place, so each later constructor can throw it
    // again.
    if (lib.loadFailure) std::rethrow_exception(lib.loadFailure);
}

Win32ProxySettings Win32SystemProxyConfigurator::getProxySettings() {
    return get(&Library::getProxySettings, "getProxySettings", "Could not get proxy settings");
}

void Win32SystemProxyConfigurator::setProxySettings(const Win32ProxySettings& settings) {
    put(&Library::setProxySettings, "setProxySettings", settings, "Could not set proxy settings");
}

void Win32SystemProxyConfigurator::overrideProxySettings(const Win32ProxySettings& settings) {
    put(&Library::overrideProxySettings, "overrideProxySettings", settings, "Could not override proxy settings");
}

void Win32SystemProxyConfigurator::rollbackProxySettings() {
    act(&Library::rollbackProxySettings, "rollbackProxySettings", "Could not rollback proxy settings");
}

Win32ProxySettings Win32SystemProxyConfigurator::getBackupSettings() {
    return get(&Library::getBackupSettings, "getBackupSettings", "Could not get backup settings");
}

void Win32SystemProxyConfigurator::setBackupSettings(const Win32ProxySettings& settings) {
    put(&Library::setBackupSettings, "setBackupSettings", settings, "Could not set backup settings");
}

void Win32SystemProxyConfigurator::clearBackupSettings() {
    act(&Library::clearBackupSettings, "clearBackupSettings", "Could not clear backup settings");
}

// Any nonzero result counts as yes.
bool Win32SystemProxyConfigurator::isBackupSet() { return call(&Library::isBackupSet, "isBackupSet") != 0; }

Win32ProxySettings Win32SystemProxyConfigurator::getOverrideSettings() {
    return get(&Library::getOverrideSettings, "getOverrideSettings", "Could not get override settings");
}

void Win32SystemProxyConfigurator::setOverrideSettings(const Win32ProxySettings& settings) {
    put(&Library::setOverrideSettings, "setOverrideSettings", settings, "Could not set override settings");
}

void Win32SystemProxyConfigurator::clearOverrideSettings() {
    act(&Library::clearOverrideSettings, "clearOverrideSettings", "Could not clear override settings");
}

bool Win32SystemProxyConfigurator::isOverrideSet() { return call(&Library::isOverrideSet, "isOverrideSet") != 0; }

// Takes the lock itself, because the signature with a buffer fits none of the helpers, and does
// not pass the store directory first. The buffer starts zeroed and the returned string ends at its
// first NUL.
std::string Win32SystemProxyConfigurator::getWinInetVersion() {
    VersionFn fn = require(library().getWinInetVersion, "getWinInetVersion");
    char text[128] = {};
    std::lock_guard<std::mutex> lock(callLock());
    if (fn(text, sizeof text) == 0) throw platform::IllegalStateException("Could not get wininet version");
    return text;
}

bool Win32SystemProxyConfigurator::usesDesktopSettings() {
    return call(&Library::usesGSettings, "proxyconfigUsesGSettings") != 0;
}

}  // namespace proxyconfig
