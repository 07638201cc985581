#pragma once
// Runs a function in a forked child with its standard output and error
// captured, for behaviour that ends the process (exit statuses, signals,
// usage reports). Every wait is bounded: a child that outlives its time is
// killed and the result says so.
//
// The child runs in a copy of a multithreaded process: keep its body to
// the code under test, which must not wait for threads of the parent.

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

namespace testsupport {

class ChildProcess {
public:
    struct Result {
        // The exit status, or -1 when the child was killed by a signal
        // (signal then holds it).
        int status = -1;
        int signal = 0;
        bool timedOut = false;
        std::string out;
        std::string err;
    };

    // Forks and runs body; a body that returns ends the child with status 0.
    explicit ChildProcess(std::function<void()> body);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Reads until the error output holds text; false when the time ran out
    // or the child closed its output first.
    bool waitForErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
    void signal(int signal);
    // Collects the rest of the output and the status.
    Result wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Runs body in a child and waits for it.
    static Result run(std::function<void()> body, std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    bool pump(int timeoutMillis);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    Result result_;
    bool waited_ = false;
};

}  // namespace testsupport
