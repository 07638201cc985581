/*
 * Points this process, and the child processes it starts, at a private settings directory by
 * setting environment variables once. Child processes started through run() inherit those
 * variables, and run() calls install() itself, so a command can't reach popen before the sandbox
 * is set. The gsettings() helper builds on run(), and a global test environment deletes the
 * directory after the last test.
 */
#include "support/GSettingsSandbox.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace testsupport {

namespace {

// Allocated once and never destroyed, so static initializers of other files can use it at any time
// and its value is still there at teardown.
std::filesystem::path& home() {
    static std::filesystem::path* path = new std::filesystem::path();
    return *path;
}

class Cleanup : public ::testing::Environment {
public:
    void TearDown() override {
        // The error_code overload doesn't throw, and a directory that was never made is not an
        // error.
        std::error_code ec;
        std::filesystem::remove_all(home(), ec);
    }
};

}  // namespace

bool GSettingsSandbox::install() {
    static std::atomic<bool> installed{false};
    // Only the first call gets false from exchange and does the setup; a second run would choose
    // another directory and register a second Cleanup.
    if (installed.exchange(true)) return true;
    // Made by GIO when it first writes; a list-only run leaves nothing behind.
    std::error_code ec;
    home() = std::filesystem::temp_directory_path(ec) /
             ("tandrix-gsettings-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    // An unseeded std::rand repeats its sequence in every run, so a reused process id can give a
    // name that already exists; old contents must not leak in.
    std::filesystem::remove_all(home(), ec);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", home().c_str(), 1);
    ::testing::AddGlobalTestEnvironment(new Cleanup());
    return true;
}

const std::filesystem::path& GSettingsSandbox::configHome() { return home(); }

int GSettingsSandbox::run(const std::string& commandLine, std::string* output) {
    install();
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
    // pclose waits for the shell and returns a wait status, not an exit code: after "exit 3" the
    // result is 3, after death by a signal it is -1.
    int status = ::pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string GSettingsSandbox::gsettings(const std::string& arguments) {
    std::string text;
    // Error output is merged in, so a failed call returns the tool's message instead of an empty
    // string; the exit status is dropped.
    run("gsettings " + arguments + " 2>&1", &text);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace testsupport
