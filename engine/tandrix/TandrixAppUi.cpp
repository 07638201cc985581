/*
 * Keeps the single bridge object behind a mutex and starts the user's browser as a separate
 * process. openURL checks the URL, chooses a program (a fixed command on Windows, otherwise the
 * first of getBrowsers that findOnPath locates) and gives it to spawn, which leaves the waiting to
 * a background thread. Opening a URL uses no state of the bridge, so it works before one has been
 * created.
 */
#include "tandrix/TandrixAppUi.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "platform/Thread.h"
#include "tandrix/TandrixNativeHelper.h"
#include "util/OperatingSystem.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; spawn uses it to hand the engine's environment to
// the browser.
extern char** environ;

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.TandrixAppUi");
    return l;
}

// Allocated and never freed, like the instance slot below, so both stay valid for threads still
// running while static objects are destroyed at exit.
std::mutex& classLock() {
    static auto* m = new std::mutex;
    return *m;
}

std::shared_ptr<TandrixAppUi>& instance() {
    static auto* i = new std::shared_ptr<TandrixAppUi>;
    return *i;
}

bool startsWithIgnoreCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Starts the program with its arguments and reaps it in the background.
void spawn(const std::string& program, const std::vector<std::string>& args) {
    // The array points into the strings of args, which must therefore stay unchanged until
    // posix_spawn returns; the null pointer marks its end.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The engine ignores SIGPIPE; the program gets the default back (an
    // ignored signal would pass on to it and to whatever it runs).
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number instead of setting errno, so the text is made from rc.
    if (rc != 0) throw platform::IOException("Cannot run program \"" + program + "\": " + std::strerror(rc));
    // Without a waitpid the finished program would stay behind as a zombie. The wait can last as
    // long as the browser is open, so it has a daemon thread, which takes its own copy of the pid.
    auto reaper = platform::Thread::create(
        [pid] {
            int status = 0;
            // A wait interrupted by a signal is repeated; any other failure ends the thread.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        },
        "Browser Reaper");
    reaper->setDaemon(true);
    reaper->start();
}

}  // namespace

std::shared_ptr<TandrixAppUi> TandrixAppUi::getInstance() { return getInstance(true, "Tandrix"); }

std::shared_ptr<TandrixAppUi> TandrixAppUi::getInstance(bool requestNativeLoader, const std::string& version) {
    // Held through the creation, so two simultaneous first callers get the same bridge. The first
    // version wins: after a plain getInstance(), a call with "2.0" still returns the bridge that
    // says "Tandrix".
    std::lock_guard<std::mutex> lock(classLock());
    if (instance()) return instance();
    try {
        LOG4CXX_INFO(logger(), "Creating TandrixAppUi...");
        auto ui = std::make_shared<TandrixAppUi>(version);
        LOG4CXX_INFO(logger(), "Initializing TandrixAppUi...requestNativeLoader=" << (requestNativeLoader ? "true" : "false"));
        LOG4CXX_INFO(logger(), "Finished initializing TandrixAppUi");
        // Stored only once construction has succeeded; after a failure the slot stays empty and
        // the next call tries again.
        instance() = ui;
    } catch (const std::exception& e) {
        LOG4CXX_INFO(logger(), "failed to create TandrixAppUi... " << platform::describe(e));
        return nullptr;
    }
    return instance();
}

void TandrixAppUi::resetForTests() {
    std::lock_guard<std::mutex> lock(classLock());
    instance().reset();
}

void TandrixAppUi::testCallback(const std::string& text) { TandrixNativeHelper::testCallback(text); }

const std::vector<std::string>& TandrixAppUi::getBrowsers() {
    static const std::vector<std::string> browsers = {"firefox", "opera", "konqueror", "epiphany", "mozilla", "netscape"};
    return browsers;
}

std::string TandrixAppUi::findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    // A name containing a slash is already a path and is not searched for.
    if (!path || program.find('/') != std::string::npos) return {};
    std::string dirs = path;
    size_t i = 0;
    // The bound includes the size itself so that the last entry is handled like the others. For
    // "/bin:/usr/bin", 13 characters long, i goes 0, 5, 14, giving "/bin" and "/usr/bin" before
    // the loop stops. A trailing colon yields an empty entry.
    while (i <= dirs.size()) {
        size_t j = dirs.find(':', i);
        if (j == std::string::npos) j = dirs.size();
        std::string dir = dirs.substr(i, j - i);
        // Shells read an empty PATH entry as the current directory; here it is skipped.
        if (!dir.empty()) {
            std::string candidate = dir + "/" + program;
            struct stat st {};
            // stat follows symbolic links, so a link to a browser counts. The regular-file test
            // excludes directories, which also carry the execute bit.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        i = j + 1;
    }
    return {};
}

void TandrixAppUi::openURL(const std::string& url) {
    if (!startsWithIgnoreCase(url, "http://") && !startsWithIgnoreCase(url, "https://"))
        throw platform::IllegalArgumentException("Only http and https URLs are opened: " + url);
    for (char c : url)
        if (static_cast<unsigned char>(c) < 32 || c == 127)
            throw platform::IllegalArgumentException("Control character in URL");
    if (::util::OperatingSystem::isWindows()) {
        spawn("rundll32", {"rundll32", "url.dll,FileProtocolHandler", url});
        return;
    }
    for (const auto& browser : getBrowsers()) {
        std::string executable = findOnPath(browser);
        if (executable.empty()) continue;
        // The full path selects the file while the bare name becomes argv[0]. If this start fails,
        // the exception ends the search and later browsers are not tried.
        spawn(executable, {browser, url});
        return;
    }
    throw platform::IOException("Could not find web browser");
}

}  // namespace tandrix
