/*
 * Runs registered hooks in parallel and ends the process, on request or when a termination signal
 * arrives. A signal travels through a pipe: the handler writes one byte, a watcher thread reads it
 * and calls exit, which runs the hooks and then halts. The registry has its own mutex, while a
 * second one, taken by exit and never released, lets a single caller through. An interceptor, when
 * set, takes over before any of this in both exit and halt.
 */
#include "platform/Runtime.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Thread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = Logging::getLogger("com.ravazivadazizod.platform.Runtime");
    return l;
}

struct Hooks {
    // Held only briefly around byName, so hooks can still be added or removed while an exit holds
    // exitMutex.
    std::mutex mutex;
    std::map<std::string, Runtime::Hook> byName;
    std::mutex exitMutex;  // held by the first exit until the process ends
};

// Never destroyed: exit runs while statics may be going away.
Hooks& hooks() {
    static auto* h = new Hooks;
    return *h;
}

// Not guarded by a lock: it must be set while no other thread can be in exit or halt.
std::function<void(int32_t)>& interceptor() {
    static auto* i = new std::function<void(int32_t)>;
    return *i;
}

[[noreturn]] void intercept(int32_t status) {
    interceptor()(status);
    std::abort();  // an interceptor must not return
}

std::atomic<int> signalsSeen{0};
int signalPipe[2] = {-1, -1};

// Runs in signal context, where locks, allocation and logging are off limits; hence just a
// counter, write and _exit. For SIGTERM (15) the first signal sends byte 15, which leads to
// exit(143); a second signal of either kind ends the process here.
void onSignal(int signal) {
    if (signalsSeen.fetch_add(1) > 0) ::_exit(128 + signal);
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] auto n = ::write(signalPipe[1], &number, 1);
}

}  // namespace

void Runtime::addShutdownHook(const std::string& name, Hook hook) {
    if (!hook) throw NullPointerException("hook");
    std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().byName[name] = std::move(hook);
}

bool Runtime::removeShutdownHook(const std::string& name) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    return hooks().byName.erase(name) != 0;
}

std::vector<std::string> Runtime::getShutdownHookNames() {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    std::vector<std::string> names;
    for (const auto& [name, hook] : hooks().byName) names.push_back(name);
    return names;
}

bool Runtime::runShutdownHooks(int64_t timeoutMillis) {
    std::map<std::string, Hook> copy;
    {
        std::lock_guard<std::mutex> lock(hooks().mutex);
        // Hooks run from a copy, without the registry lock, so a hook may add or remove hooks
        // without deadlock. Such changes do not affect this run.
        copy = hooks().byName;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        size_t count = 0;
    };
    // Shared with the hook threads, because after a timeout this call returns while late hooks
    // still have to lock and count; state on this stack would be gone by then.
    auto done = std::make_shared<Done>();
    for (auto& entry : copy) {
        const std::string name = entry.first;
        Hook hook = entry.second;
        auto thread = Thread::create(
            [hook, done, name] {
                try {
                    hook();
                } catch (const std::exception& e) {
                    LOG4CXX_ERROR(logger(), "Shutdown hook " << name << " failed: " << describe(e));
                } catch (...) {
                    LOG4CXX_ERROR(logger(), "Shutdown hook " << name << " failed");
                }
                std::lock_guard<std::mutex> lock(done->mutex);
                ++done->count;
                done->cv.notify_all();
            },
            name);
        thread->setDaemon(true);
        try {
            thread->start();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger(), "Unable to start shutdown hook " << name << ": " << describe(e));
            std::lock_guard<std::mutex> lock(done->mutex);
            // A hook whose thread did not start counts as ended; otherwise the wait below would
            // last the full timeout.
            ++done->count;
        }
    }
    std::unique_lock<std::mutex> lock(done->mutex);
    // One wait covers all hooks together. A negative timeout becomes 0, which merely checks the
    // count, and with no hooks 0 == 0 returns true at once.
    return done->cv.wait_for(lock, std::chrono::milliseconds(timeoutMillis < 0 ? 0 : timeoutMillis),
                             [&] { return done->count == copy.size(); });
}

void Runtime::setExitInterceptor(std::function<void(int32_t)> i) { interceptor() = std::move(i); }

void Runtime::exit(int32_t status) {
    if (interceptor()) intercept(status);
    // A second exit waits here for the first to end the process.
    hooks().exitMutex.lock();
    // A hook must not call exit: its thread would block on exitMutex and never be counted, so this
    // wait would run to its timeout.
    if (!runShutdownHooks()) LOG4CXX_WARN(logger(), "Shutdown hooks did not finish in time; exiting anyway");
    halt(status);
}

void Runtime::halt(int32_t status) {
    if (interceptor()) intercept(status);
    // _exit does not flush stdio buffers, so buffered output would be lost without this.
    std::fflush(nullptr);
    ::_exit(status);
}

void Runtime::installSignalHandlers() {
    // Once per process: a forked child has the flag but not the watcher
    // thread, so it installs its own.
    static std::mutex mutex;
    static pid_t installedIn = 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (installedIn == ::getpid()) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw IOException("pipe failed");
    // In a forked child these are the ends inherited from the parent. The new pipe is made first,
    // so a failure above leaves the old one in place.
    if (signalPipe[0] >= 0) ::close(signalPipe[0]);
    if (signalPipe[1] >= 0) ::close(signalPipe[1]);
    signalPipe[0] = fds[0];
    signalPipe[1] = fds[1];
    // A child also inherits the count; without the reset its first signal could be taken for a
    // second one and skip the hooks.
    signalsSeen.store(0);
    const int readEnd = fds[0];
    auto watcher = Thread::create(
        [readEnd] {
            unsigned char number = 0;
            while (true) {
                ssize_t n = ::read(readEnd, &number, 1);
                if (n == 1) break;
                // An interrupted read is tried again; end of pipe or another error ends the
                // watcher without ending the process.
                if (n < 0 && errno == EINTR) continue;
                return;
            }
            Runtime::exit(128 + number);
        },
        "Signal Watcher");
    watcher->setDaemon(true);
    watcher->start();
    // Handlers go in only once the pipe and the watcher exist, so even an immediate signal is
    // picked up.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // Set last, so that an exception above leaves the next call free to try again.
    installedIn = ::getpid();
}

}  // namespace platform
