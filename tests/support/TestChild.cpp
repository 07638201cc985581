/*
 * Carries a role string into a fresh process through one environment variable: start() launches
 * the running executable again with the role in its environment, and role() reads it back there. A
 * test filter built from the current test's name takes the new process to the same test.
 */
#include "support/TestChild.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {
constexpr const char* ROLE_VARIABLE = "TANDRIX_TEST_CHILD_ROLE";
}

std::optional<std::string> TestChild::role() {
    const char* role = std::getenv(ROLE_VARIABLE);
    if (role == nullptr) return std::nullopt;
    return std::string(role);
}

pid_t TestChild::start(const std::string& role) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is no name to filter on, so nothing is spawned.
    if (test == nullptr) return -1;
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // An inherited role is left out, so a child starting its own child passes on just the new
        // one.
        if (entry.rfind(std::string(ROLE_VARIABLE) + "=", 0) != 0) env.push_back(entry);
    }
    env.push_back(std::string(ROLE_VARIABLE) + "=" + role);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::vector<char*> argv = {program.data(), const_cast<char*>(filter.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace testsupport
