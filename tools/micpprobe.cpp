// Asks the engines of the local network a discovery question and prints
// their answers:
//   micpprobe [--id N] [--seconds S] [--replies R] [--senders K]
//             [--multicast-port P] [--unicast-port P] [--interface NAME]...
//             QUERY
// It multicasts one query for QUERY to 224.9.9.9 (port 3131 unless given),
// listens for replies on the first free unicast port from 3130 on, and prints
// each decoded reply for S seconds (default 2), or until R replies came
// (--replies) or replies from K different addresses (--senders); exit
// status 3 when fewer came. --id sets the request id
// (default: a random one); 31337 is the engines' own address question,
// answered by every engine, e.g. `micpprobe --id 31337 urn:belmoor:myhost=`.
// --interface joins and sends by the named interfaces only (default: all).
#include "icp/ICPQuery.h"
#include "micp/MicpAdapter.h"
#include "micp/MicpCommunicator.h"
#include "net/ModernMulticastJoiner.h"
#include "net/NetworkInterface.h"
#include "platform/Logging.h"
#include "util/ReflectiveEventDispatch.h"

#include <log4cxx/level.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

class ReplyPrinter : public micp::MicpAdapter {
public:
    void unicastReplyReceived(const micp::MicpEvent& e) override { print("unicast", e); }
    void multicastReplyReceived(const micp::MicpEvent& e) override { print("multicast", e); }
    int count() const { return count_.load(); }
    // Waits until at least n replies, or replies from k addresses, came or
    // the time is up.
    bool waitFor(int64_t n, int64_t k, std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, until, [&] {
            return count_.load() >= n || static_cast<int64_t>(senders_.size()) >= k;
        });
    }

private:
    void print(const char* how, const micp::MicpEvent& e) {
        const auto& m = e.getMessage();
        std::lock_guard lock(mutex_);
        std::cout << "reply (" << how << ") from "
                  << (m->getSenderAddress() ? m->getSenderAddress()->to_string() : std::string("?")) << ":"
                  << m->getSenderPort() << " id=" << m->getIdentifier() << " url=" << m->getURL().value_or("null")
                  << std::endl;
        ++count_;
        senders_.insert(m->getSenderAddress() ? m->getSenderAddress()->to_string() : std::string("?"));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> senders_;
    std::atomic<int> count_{0};
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << problem << "\nusage: micpprobe [--id N] [--seconds S] [--replies R] [--senders K] "
                            "[--multicast-port P] [--unicast-port P] [--interface NAME]... QUERY\n";
    std::exit(2);
}

int64_t number(const std::string& option, const std::string& text) {
    try {
        size_t used = 0;
        const int64_t value = std::stoll(text, &used);
        if (used == text.size()) return value;
    } catch (const std::exception&) {
    }
    usage("not a number for " + option + ": " + text);
}

}  // namespace

int main(int argc, char** argv) {
    platform::Logging::configureConsole(log4cxx::Level::getWarn());
    std::optional<int32_t> id;
    int64_t seconds = 2;
    std::optional<int64_t> replies;
    std::optional<int64_t> senders;
    int32_t multiPort = micp::MicpCommunicator::DEFAULT_MULTICAST_PORT;
    int32_t uniPort = micp::MicpCommunicator::DEFAULT_UNICAST_PORT;
    std::vector<std::string> interfaces;
    std::optional<std::string> query;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value for " + a);
            return argv[++i];
        };
        if (a == "--id") {
            const int64_t v = number(a, next());
            if (v < 0 || v > INT32_MAX) usage("--id takes 0 to 2147483647");
            id = static_cast<int32_t>(v);
        } else if (a == "--seconds") {
            seconds = number(a, next());
            if (seconds < 0 || seconds > 3600) usage("--seconds takes 0 to 3600");
        } else if (a == "--replies") {
            replies = number(a, next());
            if (*replies < 1 || *replies > 1000000) usage("--replies takes 1 to 1000000");
        } else if (a == "--senders") {
            senders = number(a, next());
            if (*senders < 1 || *senders > 1000000) usage("--senders takes 1 to 1000000");
        } else if (a == "--multicast-port") {
            multiPort = static_cast<int32_t>(number(a, next()));
        } else if (a == "--unicast-port") {
            uniPort = static_cast<int32_t>(number(a, next()));
        } else if (a == "--interface") {
            interfaces.push_back(next());
        } else if (a == "--help" || a == "-h") {
            usage("Multicasts one discovery query and prints the replies.");
        } else if (!a.empty() && a[0] == '-') {
            usage("unknown option " + a);
        } else if (!query) {
            query = a;
        } else {
            usage("one query only");
        }
    }
    if (!query) usage("no query given");
    if (multiPort < 0 || multiPort > 65535 || uniPort < 0 || uniPort > 65535) usage("ports take 0 to 65535");

    try {
        std::shared_ptr<net::MulticastJoiner> joiner;
        if (!interfaces.empty()) {
            joiner = std::make_shared<net::ModernMulticastJoiner>([interfaces] {
                std::vector<net::NetworkInterface> chosen;
                for (const auto& name : interfaces) chosen.push_back(net::NetworkInterface::getByName(name));
                return chosen;
            });
        }
        // A chosen id is handed out as the first "random" one, so that the
        // communicator remembers it and lets its replies through.
        micp::MicpCommunicator::RandomSource random;
        if (id && *id != micp::MicpCommunicator::SELF_QUERY_ID) {
            auto first = std::make_shared<std::atomic<bool>>(true);
            const int32_t chosen = *id;
            random = [first, chosen] { return first->exchange(false) ? chosen : std::rand(); };
        }
        auto bus = std::make_shared<util::ReflectiveEventDispatch>();
        auto communicator = std::make_shared<micp::MicpCommunicator>(bus, multiPort, uniPort, joiner, random);
        auto printer = std::make_shared<ReplyPrinter>();
        communicator->addMicpListener(printer);
        communicator->go();
        std::cerr << "listening on unicast port " << communicator->getUnicastPort() << ", "
                  << communicator->getMulticastSocketCount() << " multicast socket(s)" << std::endl;
        if (id && *id == micp::MicpCommunicator::SELF_QUERY_ID) {
            communicator->sendMicpMessage(icp::ICPQuery(*id, *query, communicator->getUnicastPort()));
        } else {
            communicator->enqueueQuery(*query);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        const bool enough = printer->waitFor(replies.value_or(INT64_MAX), senders.value_or(INT64_MAX), until);
        communicator->close();
        bus->close();
        std::cerr << printer->count() << " repl" << (printer->count() == 1 ? "y" : "ies") << std::endl;
        // Fewer replies than asked for is a failed probe.
        return (replies || senders) && !enough ? 3 : 0;
    } catch (const std::exception& e) {
        std::cerr << "micpprobe: " << platform::describe(e) << std::endl;
        return 1;
    }
}
