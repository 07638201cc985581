#pragma once
// A server a benchmark runs beside its measurement (nginx, Squid, the
// engine's own program), kept in the foreground as a child of the benchmark,
// in a process group of its own, so that it never outlives the benchmark:
//   - the destructor (every return, every exception that unwinds) sends the
//     stop signal to the group, waits a bounded time, then kills the group;
//   - SIGINT, SIGTERM and SIGHUP to the benchmark stop every running group
//     before the benchmark ends as the signal says;
//   - any other end of the benchmark (a crash, _exit, an uncaught exception,
//     SIGKILL) sends the child the stop signal through the kernel's
//     parent-death signal.
// Start it from the main thread: the parent-death signal follows the thread
// that started the child, not the process.
//
// Servers that daemonise by default must be told to stay in the foreground
// (nginx: -g "daemon off;", Squid: -N).

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

class PeerProcess {
public:
    // Starts args[0] (looked up in PATH unless it holds a '/') with its
    // standard output and error appended to log (or dropped when empty).
    // A child that could not start is reported by running() == false.
    static std::unique_ptr<PeerProcess> start(const std::vector<std::string>& args, const std::string& log = {},
                                              int stopSignal = SIGTERM) {
        return std::unique_ptr<PeerProcess>(new PeerProcess(args, log, stopSignal));
    }

    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Whether the child is still running (it is reaped once it ended).
    bool running() {
        if (pid_ <= 0 || reaped_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        reaped_ = true;
        return false;
    }

    // Waits until a TCP connection to address:port succeeds; false when the
    // child ended first or the limit passed.
    bool waitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(20),
                     const char* address = "127.0.0.1") {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (connects(address, port)) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Sends the stop signal to the group, waits up to grace for the child,
    // then kills what is left of the group. Idempotent.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
        if (pid_ <= 0) return;
        if (!reaped_) {
            ::kill(-pid_, stopSignal_);
            const auto end = std::chrono::steady_clock::now() + grace;
            while (!reaped_ && std::chrono::steady_clock::now() < end) {
                if (::waitpid(pid_, nullptr, WNOHANG) != 0) reaped_ = true;
                else std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        // Workers the child left behind, or the child itself past its grace.
        ::kill(-pid_, SIGKILL);
        if (!reaped_) ::waitpid(pid_, nullptr, 0);
        forget(pid_);
        pid_ = -1;
    }

private:
    static constexpr int MAX_GROUPS = 16;

    static std::atomic<pid_t>* groups() {
        static std::atomic<pid_t> table[MAX_GROUPS];
        return table;
    }

    static void onSignal(int signal) {
        for (int i = 0; i < MAX_GROUPS; ++i) {
            const pid_t group = groups()[i].load();
            if (group > 0) ::kill(-group, SIGTERM);
        }
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }

    static void remember(pid_t pid) {
        static const bool installed = [] {
            for (int s : {SIGINT, SIGTERM, SIGHUP}) {
                struct sigaction action {};
                action.sa_handler = &PeerProcess::onSignal;
                sigemptyset(&action.sa_mask);
                ::sigaction(s, &action, nullptr);
            }
            return true;
        }();
        (void)installed;
        for (int i = 0; i < MAX_GROUPS; ++i) {
            pid_t empty = 0;
            if (groups()[i].compare_exchange_strong(empty, pid)) return;
        }
    }
    static void forget(pid_t pid) {
        for (int i = 0; i < MAX_GROUPS; ++i) {
            pid_t expected = pid;
            if (groups()[i].compare_exchange_strong(expected, 0)) return;
        }
    }

    static std::string lookUp(const std::string& name) {
        if (name.find('/') != std::string::npos) return name;
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
        dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
        size_t from = 0;
        while (from <= dirs.size()) {
            size_t to = dirs.find(':', from);
            if (to == std::string::npos) to = dirs.size();
            const std::string candidate = dirs.substr(from, to - from) + "/" + name;
            if (to > from && ::access(candidate.c_str(), X_OK) == 0) return candidate;
            from = to + 1;
        }
        return name;
    }

    static bool connects(const char* address, int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &to.sin_addr);
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        ::close(fd);
        return ok;
    }

    PeerProcess(const std::vector<std::string>& args, const std::string& log, int stopSignal)
        : stopSignal_(stopSignal) {
        if (args.empty()) return;
        // Everything the child needs is made before the fork: between fork
        // and exec a copy of a multithreaded process may only make system
        // calls.
        const std::string binary = lookUp(args[0]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::string output = log.empty() ? std::string("/dev/null") : log;
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) return;
        if (pid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, stopSignal);
            // The benchmark may have ended before the signal was armed.
            if (::getppid() != parent) ::_exit(127);
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                if (fd > 2) ::close(fd);
            }
            const int in = ::open("/dev/null", O_RDONLY);
            if (in >= 0 && in != 0) {
                ::dup2(in, 0);
                ::close(in);
            }
            // A group of its own keeps the terminal's Ctrl-C from reaching
            // it directly: the benchmark stops it.
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGPIPE, SIG_DFL);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
        // Both sides set the group, so it exists whichever runs first.
        ::setpgid(pid, pid);
        pid_ = pid;
        remember(pid);
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    const int stopSignal_;
};

}  // namespace bench
