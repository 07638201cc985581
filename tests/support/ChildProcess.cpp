/*
 * Forks a child whose standard output and error run into two pipes, and gathers both through
 * pump(), the one place that reads them. waitForErr() and wait() call it in a loop against a
 * steady-clock deadline, and what either reads stays in result_ for the other. wait() also reaps
 * the child; the destructor kills and reaps one that was never waited for.
 */
#include "support/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

ChildProcess::ChildProcess(std::function<void()> body) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    // Text still buffered here would be copied by the fork and printed a second time by the
    // child's own flush.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(err[0]);
        ::close(out[1]);
        ::close(err[1]);
        try {
            body();
        } catch (...) {
            std::fputs("child body threw\n", stderr);
            std::fflush(nullptr);
            ::_exit(99);
        }
        // _exit skips stdio's flush along with the exit handlers inherited from the parent, so the
        // flush is done by hand.
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now; while it held one, the pipe would never report
    // its end.
    out_ = out[0];
    err_ = err[0];
}

ChildProcess::~ChildProcess() {
    if (!waited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
}

// Reads what is there; false once both outputs are closed.
bool ChildProcess::pump(int timeoutMillis) {
    // poll ignores an entry with a negative descriptor, so an output already closed can keep its
    // place.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = (out_ >= 0) + (err_ >= 0);
    if (open == 0) return false;
    int r = ::poll(fds, 2, timeoutMillis);
    // A timeout counts as still open; the callers check their own deadlines.
    if (r <= 0) return true;
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
            (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            (i == 0 ? out_ : err_) = -1;
        }
    }
    return true;
}

bool ChildProcess::waitForErr(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (result_.err.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return result_.err.find(text) != std::string::npos;
    }
    return true;
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

ChildProcess::Result ChildProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result_.timedOut = true;
            ::kill(pid_, SIGKILL);
            break;
        }
        if (!pump(static_cast<int>(std::min<long>(left.count(), 100)))) break;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling a reaped pid, which the system may have given to
    // another process.
    waited_ = true;
    // An exit with 3 gives status 3 and signal 0; a death by SIGKILL leaves status at -1 and sets
    // signal to 9.
    if (WIFEXITED(status)) {
        result_.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result_.signal = WTERMSIG(status);
    }
    return result_;
}

ChildProcess::Result ChildProcess::run(std::function<void()> body, std::chrono::milliseconds limit) {
    ChildProcess child(std::move(body));
    return child.wait(limit);
}

}  // namespace testsupport
