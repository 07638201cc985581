#pragma once
// This engine's endpoint of local-network discovery. Queries go to the
// multicast group 224.9.9.9 that every engine joins; replies come back by
// unicast to the port the query names. The communicator owns one unicast
// socket and one multicast socket per joined interface, runs one receiver
// thread per socket, sends queries from a background queue with fresh request
// ids, drops its own queries and replies meant for other engines, and fires
// every other message as a MicpEvent on its event bus.
//
// A communicator is owned by a shared_ptr (its events carry it so that
// listeners can answer through it); go() refuses one that is not.
//
// Threads: "Unicast-ICPReceiver", "Multicast-ICPReceiver-<n>" per multicast
// socket, the query queue's worker, and the event bus's thread on which every
// listener runs. close() ends them all; it is also run by the destructor.

#include "icp/ICPMessage.h"
#include "micp/MicpListener.h"
#include "micp/MicpSource.h"
#include "net/MulticastJoiner.h"
#include "net/MulticastSocket.h"
#include "platform/Monitor.h"
#include "util/QueuedExecutor.h"
#include "util/ReflectiveEventDispatch.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace platform {
class Thread;
}

namespace micp {

class MicpCommunicator : public MicpSource, public std::enable_shared_from_this<MicpCommunicator> {
public:
    // The cache-context attribute under which the engine keeps its communicator.
    static constexpr const char* ATTRIBUTE_KEY = "com.ravazivadazizod.micp.MicpCommunicator";
    static constexpr int32_t DEFAULT_MULTICAST_PORT = 3131;
    static constexpr int32_t DEFAULT_UNICAST_PORT = 3130;
    static constexpr const char* GROUP = "224.9.9.9";
    // Passes both receive filters; the start-up query that learns this
    // machine's addresses uses it. getNextId never hands it out.
    static constexpr int32_t SELF_QUERY_ID = 31337;
    static constexpr int32_t MULTICAST_TIME_TO_LIVE = 5;
    // Each receiver's buffer; longer datagrams are cut and then fail decoding.
    static constexpr size_t RECEIVE_BUFFER_SIZE = 1000;
    // Events fired and not yet delivered (all receivers together) beyond
    // which received messages are dropped: the bus's queue is fed from the
    // network, and listeners may be slow, so it must not grow without end.
    static constexpr int64_t DEFAULT_MAX_PENDING_EVENTS = 10000;

    // Signed 32-bit numbers, uniformly distributed.
    using RandomSource = std::function<int32_t()>;

    // The ids of the queries sent lately: after each new id the eldest is
    // forgotten once more than MAX_SIZE are held. Thread-safe.
    class SentIdMap {
    public:
        static constexpr size_t MAX_SIZE = 1000;
        void put(int32_t id);
        bool contains(int32_t id) const;
        size_t size() const;

    private:
        mutable std::mutex mutex_;
        std::unordered_set<int32_t> ids_;
        std::deque<int32_t> order_;
    };

    // Fires on `listeners`; the machine's interfaces and a seeded generator.
    explicit MicpCommunicator(std::shared_ptr<util::ReflectiveEventDispatch> listeners,
                              int32_t multiPort = DEFAULT_MULTICAST_PORT, int32_t uniPort = DEFAULT_UNICAST_PORT);
    // With the joiner that opens the multicast sockets and the source of
    // request ids (either may be null for the default).
    MicpCommunicator(std::shared_ptr<util::ReflectiveEventDispatch> listeners, int32_t multiPort, int32_t uniPort,
                     std::shared_ptr<net::MulticastJoiner> joiner, RandomSource random);
    ~MicpCommunicator() override;
    MicpCommunicator(const MicpCommunicator&) = delete;
    MicpCommunicator& operator=(const MicpCommunicator&) = delete;

    // Joins the group, binds the unicast socket (the next port while one is
    // taken) and starts the receivers. platform::IllegalStateException
    // "Already running." the second time; errors other than a taken port
    // reach the caller.
    void go();

    // Stops the query queue (pending queries dropped), shuts the sockets so the
    // receivers end, waits for the receivers and the queue's worker (not for
    // the calling thread itself), closes the sockets and removes this
    // communicator's listeners from the bus. Idempotent.
    void close();
    bool isClosed() const;

    // Queues a multicast query for the text with a fresh id and returns at
    // once; platform::InterruptedException when interrupted while handing it
    // over, platform::IllegalStateException once closed.
    void enqueueQuery(const std::string& text);

    // A non-negative id (except the most negative number), never SELF_QUERY_ID.
    int32_t getNextId();

    // Whether the id is among the remembered ids of sent queries.
    bool wasSent(int32_t id) const;
    // The multicast sockets joined by go().
    size_t getMulticastSocketCount() const;

    // How many events may wait for the listeners (at least 1).
    void setMaxPendingEvents(int64_t max);
    // Events fired and not yet delivered.
    int64_t getPendingEventCount() const { return pendingEvents_->load(); }
    // Messages dropped because the listeners were that far behind.
    int64_t getDroppedEventCount() const { return droppedEvents_.load(); }

    void addMicpListener(const std::shared_ptr<MicpListener>& listener) override;
    // platform::IllegalArgumentException "Listener not registered." for one
    // that is not.
    void removeMicpListener(const std::shared_ptr<MicpListener>& listener) override;
    int32_t getUnicastPort() const override { return uniPort_.load(); }
    int32_t getMulticastPort() const { return multiPort_; }
    // platform::IllegalStateException "go() hasn't been called yet" before go.
    void sendIcpMessage(const icp::ICPMessage& message, const icp::ICPMessage::Address& address,
                        int32_t port) override;
    void sendMicpMessage(const icp::ICPMessage& message) override;
    std::string toString() const override;

    const std::shared_ptr<util::ReflectiveEventDispatch>& getReflectiveEventDispatch() const { return listeners_; }

private:
    class IcpReceiver;
    class QueryTask;

    const void* sourceKey() const { return static_cast<const MicpSource*>(this); }
    std::vector<uint8_t> encode(const icp::ICPMessage& message) const;
    // Hands one decoded datagram to the listeners, or drops it.
    void received(const std::shared_ptr<icp::ICPMessage>& message, bool multicast);
    void startReceiver(const std::shared_ptr<net::MulticastSocket>& socket, bool multicast, std::string name);

    std::shared_ptr<util::ReflectiveEventDispatch> listeners_;
    const int32_t multiPort_;
    std::atomic<int32_t> uniPort_;
    std::optional<net::MulticastSocket::Address> group_;
    std::shared_ptr<net::MulticastJoiner> joiner_;
    RandomSource random_;
    std::mutex randomMutex_;
    SentIdMap idsWeSent_;
    util::QueuedExecutor queryQueue_;

    // go, enqueueQuery and close.
    mutable platform::Monitor monitor_;
    bool started_ = false;
    std::atomic<bool> closed_{false};
    // Shared with the events, which count themselves out when the bus lets them go.
    std::shared_ptr<std::atomic<int64_t>> pendingEvents_ = std::make_shared<std::atomic<int64_t>>(0);
    std::atomic<int64_t> maxPendingEvents_{DEFAULT_MAX_PENDING_EVENTS};
    std::atomic<int64_t> droppedEvents_{0};
    std::atomic<bool> dropping_{false};
    std::vector<std::shared_ptr<platform::Thread>> receivers_;

    // Sends hold it shared; close holds it alone to let the sockets go.
    mutable std::shared_mutex socketsMutex_;
    std::optional<std::vector<std::shared_ptr<net::MulticastSocket>>> multiSockets_;
    std::shared_ptr<net::MulticastSocket> uniSocket_;
};

}  // namespace micp
