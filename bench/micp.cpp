// Local-network discovery beside Squid's ICP answers, on the loopback
// interface, in one run:
//
// 1. Round trip: one engine's query (enqueueQuery: the query queue, the
//    multicast send) answered by a second engine's listener with a unicast
//    reply, until the asking engine's listener holds the reply; beside a bare
//    UDP client asking Squid (icp_port, ICP version 2 queries for the same
//    URLs) and reading its answer. Medians; goal: ratio engine/Squid <= 1.
// 2. One receiver: datagrams decoded, filtered and fired per second through
//    the engine's unicast receiver to a listener (goal: at least 100 000/s),
//    beside the queries per second Squid answers, both fed with at most a
//    window of datagrams in flight so that neither side drops any.
//
// Squid comes from scripts/setup --bench-tools; without it the engine's
// figures are printed alone. Squid ignores ICP datagrams from its own address,
// so it listens on 127.0.0.1 and its client sends from 127.0.0.2.
//
// Options: --queries N (round trips per side and round, default 10000),
// --seconds S (each throughput run, default 2), --rounds R (default 3; the
// sides are measured in turn in each round, and the ratios are the medians of
// the rounds'). Flags of Google Benchmark are ignored.

#include "PeerProcess.h"
#include "icp/ICPMessage.h"
#include "icp/ICPQuery.h"
#include "icp/ICPReply.h"
#include "micp/MicpAdapter.h"
#include "micp/MicpCommunicator.h"
#include "net/ModernMulticastJoiner.h"
#include "net/MulticastSocket.h"
#include "net/NetworkInterface.h"
#include "platform/Logging.h"
#include "util/ReflectiveEventDispatch.h"

#include <log4cxx/level.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using net::MulticastSocket;

const MulticastSocket::Address LOOPBACK = boost::asio::ip::make_address("127.0.0.1");
constexpr int URL_COUNT = 100;
constexpr int64_t WINDOW = 256;

std::string urlOf(int i) {
    return "http://origin.example/files/" + std::to_string(i % URL_COUNT) + ".bin";
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int freeUdpPort() {
    return MulticastSocket::open(0, false, boost::asio::ip::address_v4::any())->getLocalPort();
}

int freeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Counts replies and lets one waiter wait for the next.
class Counter {
public:
    void bump() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        cv_.notify_all();
    }
    int64_t count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // Waits until more than `seen` arrived; false after the limit.
    bool waitBeyond(int64_t seen, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return count_ > seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int64_t count_ = 0;
};

class ReplyCounter : public micp::MicpAdapter {
public:
    explicit ReplyCounter(std::shared_ptr<Counter> c) : counter_(std::move(c)) {}
    void unicastReplyReceived(const micp::MicpEvent&) override { counter_->bump(); }

private:
    std::shared_ptr<Counter> counter_;
};

// The answering engine: a reply naming its peer server for every query.
class Answerer : public micp::MicpAdapter {
public:
    void multicastQueryReceived(const micp::MicpEvent& e) override { answer(e); }
    void unicastQueryReceived(const micp::MicpEvent& e) override { answer(e); }

private:
    static void answer(const micp::MicpEvent& e) {
        const auto* q = dynamic_cast<const icp::ICPQuery*>(e.getMessage().get());
        if (!q || !q->getSenderAddress()) return;
        const icp::ICPReply reply(q->getIdentifier(), "http://127.0.0.1:8002/uri-res/I2R/" + q->getURL().value_or(""));
        try {
            e.getMicpSource()->sendIcpMessage(reply, *q->getSenderAddress(), q->getReplyPort());
        } catch (const std::exception&) {
        }
    }
};

std::shared_ptr<net::MulticastJoiner> loopbackOnly() {
    return std::make_shared<net::ModernMulticastJoiner>(
        [] { return std::vector<net::NetworkInterface>{net::NetworkInterface::getByName("lo")}; });
}

// ---- Squid -----------------------------------------------------------------

class Squid {
public:
    ~Squid() { stop(); }

    bool start() {
        const char* candidates[] = {"/usr/sbin/squid", "/usr/bin/squid"};
        for (const char* c : candidates) {
            if (::access(c, X_OK) == 0) binary_ = c;
        }
        if (binary_.empty()) {
            problem_ = "squid is not installed (scripts/setup --bench-tools)";
            return false;
        }
        char pattern[] = "/tmp/micp-bench-squid-XXXXXX";
        if (!::mkdtemp(pattern)) {
            problem_ = "no temporary directory";
            return false;
        }
        dir_ = pattern;
        // Squid drops root for its own user, which must write its logs here.
        ::chmod(dir_.c_str(), 0777);
        icpPort_ = freeUdpPort();
        const std::string conf = dir_ + "/squid.conf";
        std::ofstream out(conf);
        out << "http_port 127.0.0.1:" << freeTcpPort() << "\n"
            << "icp_port " << icpPort_ << "\n"
            << "udp_incoming_address 127.0.0.1\n"
            << "acl bench_client src 127.0.0.2/32\n"
            << "icp_access allow localhost\n"
            << "icp_access allow bench_client\n"
            << "icp_access deny all\n"
            << "http_access allow localhost\n"
            << "http_access deny all\n"
            << "cache_mem 64 MB\n"
            << "pid_filename " << dir_ << "/squid.pid\n"
            << "cache_log " << dir_ << "/cache.log\n"
            << "access_log none\ncache_store_log none\nlog_icp_queries off\n"
            << "coredump_dir " << dir_ << "\n"
            << "shutdown_lifetime 1 second\n"
            << "dns_nameservers 127.0.0.1\n";
        if (::geteuid() == 0) out << "cache_effective_user proxy\n";
        out.close();
        process_ = bench::PeerProcess::start({binary_, "-N", "-f", conf}, dir_ + "/stdout.log");
        if (!process_->running()) {
            problem_ = "squid did not start";
            return false;
        }
        return true;
    }

    void stop() {
        if (process_) process_->stop();
        process_.reset();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    int icpPort() const { return icpPort_; }
    const std::string& problem() const { return problem_; }
    void setProblem(std::string p) { problem_ = std::move(p); }

private:
    std::string binary_;
    std::string dir_;
    std::string problem_;
    std::unique_ptr<bench::PeerProcess> process_;
    int icpPort_ = 0;
};

// A bare ICP client: one UDP socket on 127.0.0.2 asking one server on
// 127.0.0.1, one query at a time. Squid gets ICP version 2 queries; an engine
// its own (version 3, with this socket's port as reply port).
class SquidClient {
public:
    explicit SquidClient(int port, int version = 2) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), version_(version) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t len = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
        localPort_ = ntohs(local.sin_port);
        squid_.sin_family = AF_INET;
        squid_.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &squid_.sin_addr);
        setTimeout(std::chrono::milliseconds(1000));
    }
    ~SquidClient() { ::close(fd_); }

    void setTimeout(std::chrono::milliseconds t) {
        timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    // Our query encoder with the version byte of ICP version 2; the reply
    // port field stands where version 2 has the requester's address.
    void send(int32_t id, const std::string& url) {
        const icp::ICPQuery q(id, url, version_ == 2 ? 0 : localPort_);
        std::vector<uint8_t> bytes(static_cast<size_t>(q.getByteArrayLength()), 0);
        q.toByteArray(bytes);
        bytes[1] = static_cast<uint8_t>(version_);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&squid_), sizeof squid_);
    }
    // The opcode of the next answer, or -1 on time-out.
    int receive() {
        uint8_t buffer[2048];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n >= 4 ? buffer[0] : -1;
    }

private:
    int fd_;
    int version_;
    int localPort_ = 0;
    sockaddr_in squid_{};
};

bool squidAnswers(int port) {
    SquidClient client(port);
    client.setTimeout(std::chrono::milliseconds(300));
    for (int i = 0; i < 50; ++i) {
        client.send(1, urlOf(0));
        const int op = client.receive();
        if (op == 2 || op == 3 || op == 21) return true;  // hit, miss, miss without fetching
    }
    return false;
}

std::vector<double> squidRoundTrips(int port, int n, int version = 2) {
    SquidClient client(port, version);
    std::vector<double> us;
    us.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        client.send(i + 1, urlOf(i));
        if (client.receive() < 0) continue;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
}

double squidThroughput(int port, double seconds, int version = 2) {
    SquidClient client(port, version);
    client.setTimeout(std::chrono::milliseconds(200));
    std::atomic<int64_t> answered{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            if (client.receive() >= 0) ++answered;
        }
    });
    int64_t sent = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const auto start = Clock::now();
    while (Clock::now() < end) {
        if (sent - answered.load() < WINDOW) {
            client.send(static_cast<int32_t>(sent + 1), urlOf(static_cast<int>(sent)));
            ++sent;
        } else {
            std::this_thread::yield();
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const int64_t count = answered.load();
    done = true;
    reader.join();
    return static_cast<double>(count) / elapsed;
}

// ---- The engine ------------------------------------------------------------

struct Engines {
    std::shared_ptr<util::ReflectiveEventDispatch> busA = std::make_shared<util::ReflectiveEventDispatch>();
    std::shared_ptr<util::ReflectiveEventDispatch> busB = std::make_shared<util::ReflectiveEventDispatch>();
    std::shared_ptr<micp::MicpCommunicator> a, b;
    std::shared_ptr<Counter> replies = std::make_shared<Counter>();
    bool multicast = false;

    Engines() {
        const int multiPort = freeUdpPort();
        a = std::make_shared<micp::MicpCommunicator>(busA, multiPort, freeUdpPort(), loopbackOnly(), nullptr);
        b = std::make_shared<micp::MicpCommunicator>(busB, multiPort, freeUdpPort(), loopbackOnly(), nullptr);
        a->go();
        b->go();
        a->addMicpListener(std::make_shared<ReplyCounter>(replies));
        b->addMicpListener(std::make_shared<Answerer>());
        // Does a multicast query come back answered?
        const int64_t before = replies->count();
        a->enqueueQuery(urlOf(0));
        multicast = replies->waitBeyond(before, std::chrono::milliseconds(2000));
    }
    ~Engines() {
        a->close();
        b->close();
        busA->close();
        busB->close();
    }

    void ask(int i) {
        if (multicast) {
            a->enqueueQuery(urlOf(i));
        } else {
            // Without multicast on lo: the same query by unicast to the answerer.
            const int32_t id = a->getNextId();
            a->sendIcpMessage(icp::ICPQuery(id, urlOf(i), a->getUnicastPort()), LOOPBACK, b->getUnicastPort());
        }
    }
};

std::vector<double> engineRoundTrips(Engines& e, int n) {
    std::vector<double> us;
    us.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int64_t seen = e.replies->count();
        const auto t0 = Clock::now();
        e.ask(i);
        if (!e.replies->waitBeyond(seen, std::chrono::milliseconds(1000))) continue;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
}

// Replies with the self-query id pass the filter without any sent id; they
// are fed to A's unicast socket from a plain socket.
double engineThroughput(Engines& e, double seconds) {
    auto sender = MulticastSocket::open(0, false, boost::asio::ip::address_v4::any());
    const icp::ICPReply reply(micp::MicpCommunicator::SELF_QUERY_ID, urlOf(1));
    std::vector<uint8_t> bytes(static_cast<size_t>(reply.getByteArrayLength()), 0);
    reply.toByteArray(bytes);
    const uint16_t port = static_cast<uint16_t>(e.a->getUnicastPort());
    int64_t sent = 0;
    const int64_t base = e.replies->count();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (sent - (e.replies->count() - base) < WINDOW) {
            sender->send(bytes.data(), bytes.size(), LOOPBACK, port);
            ++sent;
        } else {
            std::this_thread::yield();
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(e.replies->count() - base) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    platform::Logging::configureConsole(log4cxx::Level::getError());
    int queries = 10000;
    double seconds = 2;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--benchmark", 0) == 0) continue;
        if (a == "--queries" && i + 1 < argc) {
            queries = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(0.1, std::atof(argv[++i]));
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::cerr << "usage: bench_micp [--queries N] [--seconds S] [--rounds R]\n";
            return 2;
        }
    }

    Squid squid;
    bool withSquid = squid.start();
    if (withSquid && !squidAnswers(squid.icpPort())) {
        squid.setProblem("squid did not answer ICP queries");
        withSquid = false;
    }
    if (!withSquid) std::cout << "Squid: not measured: " << squid.problem() << "\n";

    Engines engines;
    std::cout << "engine round trip by " << (engines.multicast ? "multicast query" : "unicast query (no multicast on lo)")
              << ", unicast reply\n";

    // Every side warms up first.
    engineRoundTrips(engines, 500);
    squidRoundTrips(engines.b->getUnicastPort(), 500, icp::ICPMessage::VERSION);
    if (withSquid) squidRoundTrips(squid.icpPort(), 500);

    // Rounds of each measurement, taken in turn, so that a change in the
    // machine's load falls on both sides; medians of each round, then the
    // median of the rounds' ratios.
    std::vector<double> bareRatios, engineRatios, rateRatios;
    for (int round = 1; round <= rounds; ++round) {
        // The same bare client asking the answering engine and Squid: the
        // answerers side by side.
        const double answered =
            median(squidRoundTrips(engines.b->getUnicastPort(), queries, icp::ICPMessage::VERSION));
        // Engine to engine, as discovery runs: both communicators' whole paths.
        const double ours = median(engineRoundTrips(engines, queries));
        std::printf("round %d: round trip medians: bare client -> engine %.1f us, engine -> engine %.1f us", round,
                    answered, ours);
        if (withSquid) {
            const double theirs = median(squidRoundTrips(squid.icpPort(), queries));
            std::printf(", bare client -> squid %.1f us", theirs);
            bareRatios.push_back(answered / theirs);
            engineRatios.push_back(ours / theirs);
        }
        std::printf("\n");
        const double oursRate = engineThroughput(engines, seconds);
        std::printf("round %d: one receiver: engine %.0f datagrams/s decoded, filtered and fired", round, oursRate);
        if (withSquid) {
            const double theirsRate = squidThroughput(squid.icpPort(), seconds);
            std::printf(", squid %.0f queries/s answered", theirsRate);
            rateRatios.push_back(oursRate / theirsRate);
        }
        std::printf(" (goal >= 100000 datagrams/s)\n");
    }
    if (withSquid) {
        std::printf("round trip ratio, bare client, engine/squid: %.2f (median of %d rounds; goal <= 1.00)\n",
                    median(bareRatios), rounds);
        std::printf("round trip ratio, engine -> engine / bare client -> squid: %.2f\n", median(engineRatios));
        std::printf("receiver ratio engine/squid: %.2f\n", median(rateRatios));
    }
    return 0;
}
