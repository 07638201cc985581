#pragma once
// Runs the current test again in a new process of this test program, in a
// "child role", for tests that need a second process to kill mid-work.
//
// A forked copy of a test program may not start threads once the program
// has any (ThreadSanitizer refuses it, and the copy holds whatever locks the
// other threads held): earlier tests leave daemon threads behind. The new
// process starts from main instead, runs only the current test, and finds
// its role there:
//
//   TEST(Store, Killed) {
//       if (const auto role = testsupport::TestChild::role()) playChild(*role);  // never returns
//       ...
//       const pid_t child = testsupport::TestChild::start(std::to_string(fd) + " " + dir);
//
// File descriptors the parent opened without close-on-exec (a pipe() for
// signalling) stay open in the child under the same numbers. The child's
// standard output is thrown away; its error output is the parent's.

#include <optional>
#include <string>
#include <sys/types.h>

namespace testsupport {

class TestChild {
public:
    // The role this process was started with, or nullopt in the parent.
    static std::optional<std::string> role();
    // Starts the current test in a new process with the role; -1 when it
    // could not be started.
    static pid_t start(const std::string& role);
};

}  // namespace testsupport
