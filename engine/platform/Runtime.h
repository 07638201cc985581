#pragma once
// The process's life: named shutdown hooks and the one way to end the
// process.
//
// exit(status) starts every registered hook at once, each on a thread of
// its own named after the hook, waits for them (at most HOOK_TIMEOUT_MILLIS
// in all, so one hook that hangs cannot keep the process alive), then ends
// the process with the status without running static destructors under the
// daemon threads that may still be running. Only the first exit runs the
// hooks; a later call from another thread waits for that exit to end the
// process.
//
// installSignalHandlers makes SIGTERM and SIGINT end the process through
// exit with status 128 + the signal number; a second such signal while the
// hooks run ends the process at once with that status.
//
// The system properties of the process are SystemProperties.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

class Runtime {
public:
    using Hook = std::function<void()>;
    static constexpr int64_t HOOK_TIMEOUT_MILLIS = 30000;

    Runtime() = delete;

    // Registers a hook under a name; a hook of the same name is replaced.
    static void addShutdownHook(const std::string& name, Hook hook);
    // Returns whether a hook of that name was registered.
    static bool removeShutdownHook(const std::string& name);
    static std::vector<std::string> getShutdownHookNames();

    // Runs the hooks and ends the process with the status. Never returns.
    [[noreturn]] static void exit(int32_t status);
    // Ends the process at once, without hooks.
    [[noreturn]] static void halt(int32_t status);

    // SIGTERM and SIGINT end the process through exit (128 + signal).
    // Repeating it does nothing.
    static void installSignalHandlers();

    // Replaces the end of the process for fuzzing and tests: exit and halt
    // call the interceptor (with the status) instead of running hooks and
    // ending, and it must not return (it throws); an empty one restores
    // the real end.
    static void setExitInterceptor(std::function<void(int32_t)> interceptor);

    // Runs every hook as exit does, waiting at most timeoutMillis, and
    // returns whether all ended in time; the hooks stay registered. For
    // tests and for owners that end the process another way.
    static bool runShutdownHooks(int64_t timeoutMillis = HOOK_TIMEOUT_MILLIS);
};

}  // namespace platform
