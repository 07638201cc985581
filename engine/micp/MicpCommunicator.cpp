/*
 * Sends discovery queries and turns received datagrams into listener events. A query goes from
 * enqueueQuery through a background queue, where it gets an id that is recorded before the query
 * is multicast. A datagram goes from the receiver loop of its socket to received, which filters it
 * by those recorded ids and fires it on the bus. go() opens the sockets and must come before any
 * send; close() is final. monitor_ orders go, enqueueQuery and close, while socketsMutex_ keeps
 * the sockets in place during a send.
 */
#include "micp/MicpCommunicator.h"

#include "icp/ICPProtocolException.h"
#include "icp/ICPQuery.h"
#include "icp/ICPReply.h"
#include "net/ModernMulticastJoiner.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "util/Util.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <random>

namespace micp {

namespace {

log4cxx::LoggerPtr logger() {
    static const log4cxx::LoggerPtr l = platform::Logging::getLogger("com.ravazivadazizod.micp.MicpCommunicator");
    return l;
}

// A sent message as its datagram carries it: a reply built here holds no
// version of its own (-1), while the datagram says the protocol's.
std::string sentText(const std::vector<uint8_t>& bytes, const icp::ICPMessage& message) {
    // The bytes are decoded again just for the log; if the parser refuses them, the message's own
    // text is used, so that logging does not make the send fail.
    try {
        return icp::ICPMessage::parse(bytes, std::nullopt, -1)->toString();
    } catch (const icp::ICPProtocolException&) {
        return message.toString();
    }
}

// The generator sits behind a shared_ptr so that copies of the function continue one sequence
// instead of each repeating it. It has no lock of its own: getNextId calls it under randomMutex_.
MicpCommunicator::RandomSource seededRandom() {
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    return [engine] { return static_cast<int32_t>((*engine)()); };
}

}  // namespace

// The receive loop of one socket. It holds the socket itself and the
// communicator only weakly, so that it never keeps the communicator alive
// and never touches it once it is gone.
class MicpCommunicator::IcpReceiver {
public:
    static void run(const std::weak_ptr<MicpCommunicator>& owner, const std::shared_ptr<net::MulticastSocket>& sock,
                    bool multicast) {
        std::array<uint8_t, RECEIVE_BUFFER_SIZE> buffer{};
        for (;;) {
            icp::ICPMessage::Address from;
            uint16_t fromPort = 0;
            int32_t length;
            try {
                length = sock->receive(buffer.data(), buffer.size(), from, fromPort);
            } catch (const platform::IOException& e) {
                // An I/O error ends this receiver alone; the loops of the other sockets go on.
                LOG4CXX_ERROR(logger(), "Fatal error receiving icp msg " << e.toString());
                return;
            }
            if (length < 0) return;  // shut down by close
            // Locked after receive returns, not before, so that a thread waiting for a datagram
            // does not keep the communicator alive. For the rest of this round self may be the
            // last reference, in which case the destructor, and with it close(), runs on this
            // thread.
            std::shared_ptr<MicpCommunicator> self = owner.lock();
            if (!self || self->closed_.load()) return;
            try {
                self->received(icp::ICPMessage::parse(buffer.data(), static_cast<size_t>(length), from, fromPort),
                               multicast);
            } catch (const icp::ICPProtocolException& e) {
                // A malformed datagram is logged at debug level and the loop goes on, so that one
                // bad sender on the network cannot stop reception.
                if (logger()->isDebugEnabled()) {
                    LOG4CXX_DEBUG(logger(), "Bad messge received: " << e.what() << ":\n"
                                                                    << util::Util::getHexDump(buffer));
                }
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(logger(), "ICP receiver ends on an unexpected error: " << platform::describe(e));
                return;
            }
        }
    }
};

// The queued work of one enqueueQuery.
class MicpCommunicator::QueryTask {
public:
    // Runs on the queue's worker. The task holds the communicator weakly, so a query still waiting
    // does not prolong its life. Failures end here as a warning, since the caller of enqueueQuery
    // has long returned; this includes a query that runs before go() has been called.
    static void run(const std::weak_ptr<MicpCommunicator>& owner, const std::string& queryString) {
        std::shared_ptr<MicpCommunicator> self = owner.lock();
        if (!self) return;
        try {
            const int32_t id = self->getNextId();
            // Recorded before sending, because our own multicast copy or a quick reply may arrive
            // at once, and received needs the id to drop the first and accept the second.
            self->idsWeSent_.put(id);
            // The query names the port that go() really bound, which can differ from the
            // configured one, so that replies reach the unicast socket.
            const icp::ICPQuery query(id, queryString, self->uniPort_.load());
            self->sendMicpMessage(query);
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Error sending MICP query " << platform::describe(e));
        }
    }
};

// The set answers lookups and the deque remembers age; both must hold the same ids. Queueing a
// repeated id twice would break that, as its first removal from the deque would erase it from the
// set while a second entry remained.
void MicpCommunicator::SentIdMap::put(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ids_.insert(id).second) return;  // a known id keeps its place
    order_.push_back(id);
    if (order_.size() > MAX_SIZE) {
        ids_.erase(order_.front());
        order_.pop_front();
    }
}

bool MicpCommunicator::SentIdMap::contains(int32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.count(id) != 0;
}

size_t MicpCommunicator::SentIdMap::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.size();
}

MicpCommunicator::MicpCommunicator(std::shared_ptr<util::ReflectiveEventDispatch> listeners, int32_t multiPort,
                                   int32_t uniPort)
    : MicpCommunicator(std::move(listeners), multiPort, uniPort, nullptr, nullptr) {}

MicpCommunicator::MicpCommunicator(std::shared_ptr<util::ReflectiveEventDispatch> listeners, int32_t multiPort,
                                   int32_t uniPort, std::shared_ptr<net::MulticastJoiner> joiner, RandomSource random)
    : listeners_(std::move(listeners)),
      multiPort_(multiPort),
      uniPort_(uniPort),
      joiner_(joiner ? std::move(joiner) : std::make_shared<net::ModernMulticastJoiner>()),
      random_(random ? std::move(random) : seededRandom()),
      queryQueue_("MicpQueryQueue") {
    if (!listeners_) throw platform::NullPointerException("listeners");
    // With an error code a bad address does not throw: group_ stays empty, go() then joins
    // nothing, and unicast still works.
    boost::system::error_code ec;
    const auto group = boost::asio::ip::make_address(GROUP, ec);
    if (ec) {
        LOG4CXX_WARN(logger(), "Invalid multicast group " << ec.message());
    } else {
        group_ = group;
    }
}

MicpCommunicator::~MicpCommunicator() {
    // An exception leaving a destructor would terminate the process, so whatever close() throws
    // ends here.
    try {
        close();
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Closing the communicator failed: " << platform::describe(e));
    } catch (...) {
    }
}

void MicpCommunicator::go() {
    platform::Synchronized sync(monitor_);
    if (closed_.load()) throw platform::IllegalStateException("Communicator is closed");
    if (started_) throw platform::IllegalStateException("Already running.");
    // Receivers and query tasks reach the communicator through weak_from_this. Without a shared
    // owner that pointer is empty, and each receiver would end at its first datagram.
    if (weak_from_this().expired()) {
        throw platform::IllegalStateException("A communicator must be owned by a shared_ptr before go()");
    }
    // Set before any socket is opened and not reset, so a go() that fails part way cannot be
    // repeated.
    started_ = true;
    {
        std::unique_lock<std::shared_mutex> lock(socketsMutex_);
        // An empty list, as opposed to no list, means that go() has been called; both send methods
        // tell the two apart.
        multiSockets_.emplace();
    }

    net::MulticastJoiner::Sockets joined;
    if (group_) joined = joiner_->join(*group_, multiPort_);
    if (joined.empty()) LOG4CXX_WARN(logger(), "Unable to join any multicast sockets");

    std::shared_ptr<net::MulticastSocket> uni;
    // Tries one port after another: from 3130, with 3130 and 3131 taken, it ends on 3132. Any
    // error other than a taken port leaves go().
    for (;;) {
        const int32_t port = uniPort_.load();
        try {
            uni = net::MulticastSocket::open(port, false, boost::asio::ip::address_v4::any());
            break;
        } catch (const net::MulticastSocket::AddressInUse&) {
            LOG4CXX_DEBUG(logger(), "Port " << port << " is taken!");
            uniPort_.store(port + 1);
        }
    }
    // Read back from the socket because a configured port of 0 lets the system choose one.
    uniPort_.store(uni->getLocalPort());

    std::vector<std::shared_ptr<net::MulticastSocket>> multi;
    for (auto& socket : joined) {
        socket->setTimeToLive(MULTICAST_TIME_TO_LIVE);
        multi.push_back(std::move(socket));
    }
    {
        // The sockets are published before the receivers start, since a listener may answer the
        // first message through sendIcpMessage at once.
        std::unique_lock<std::shared_mutex> lock(socketsMutex_);
        uniSocket_ = uni;
        multiSockets_ = multi;
    }
    startReceiver(uni, false, "Unicast-ICPReceiver");
    for (const auto& socket : multi) {
        startReceiver(socket, true, "Multicast-ICPReceiver-" + std::to_string(reinterpret_cast<uintptr_t>(socket.get())));
    }
}

// Called by go() with monitor_ held, which also guards receivers_ against close().
void MicpCommunicator::startReceiver(const std::shared_ptr<net::MulticastSocket>& socket, bool multicast,
                                     std::string name) {
    std::weak_ptr<MicpCommunicator> owner = weak_from_this();
    // The body lets go of the socket when it ends (the thread object keeps
    // the body itself).
    auto thread = platform::Thread::create(
        [owner, socket, multicast]() mutable {
            const std::shared_ptr<net::MulticastSocket> mine = std::move(socket);
            IcpReceiver::run(owner, mine, multicast);
        },
        std::move(name));
    thread->setDaemon(true);
    receivers_.push_back(thread);
    thread->start();
}

void MicpCommunicator::close() {
    // The first caller does the work; a later or concurrent one returns at once, without waiting
    // for the shutdown to finish.
    if (closed_.exchange(true)) return;
    // First, so that a caller blocked in enqueueQuery (holding the monitor)
    // is let go.
    queryQueue_.shutdownNow();
    std::vector<std::shared_ptr<platform::Thread>> receivers;
    {
        // Waits for a go() in progress, so that the sockets and threads it makes are seen here; a
        // go() that comes later finds closed_ set and throws.
        platform::Synchronized sync(monitor_);
        // The threads hold their sockets until they are let go.
        receivers.swap(receivers_);
        // Shared is enough, as shutdown leaves the members in place, and it does not have to wait
        // for sends in progress.
        std::shared_lock<std::shared_mutex> lock(socketsMutex_);
        if (uniSocket_) uniSocket_->shutdown();
        if (multiSockets_) {
            for (const auto& socket : *multiSockets_) socket->shutdown();
        }
    }
    const std::shared_ptr<platform::Thread> current = platform::Thread::currentThread();
    // Joined with no lock held, so that a thread still needing one can finish. The calling thread
    // is skipped because it would wait for itself forever; it is a receiver when the last
    // reference was dropped in its loop.
    for (const auto& receiver : receivers) {
        if (receiver != current) receiver->join();
    }
    // The worker can be the caller in the same way, when a query task held the last reference.
    if (!queryQueue_.isWorkerThread()) queryQueue_.awaitTermination(0);
    {
        // A receiver that is the calling thread still holds its own socket,
        // which closes when it ends.
        std::unique_lock<std::shared_mutex> lock(socketsMutex_);
        uniSocket_.reset();
        // The list is emptied but still present, so after close() sendMicpMessage sends to no one,
        // while sendIcpMessage reports a closed socket.
        if (multiSockets_) multiSockets_->clear();
    }
    listeners_->removeListeners(sourceKey());
}

bool MicpCommunicator::isClosed() const {
    return closed_.load();
}

void MicpCommunicator::enqueueQuery(const std::string& text) {
    platform::Synchronized sync(monitor_);
    if (closed_.load()) throw platform::IllegalStateException("Communicator is closed");
    std::weak_ptr<MicpCommunicator> owner = weak_from_this();
    try {
        queryQueue_.execute([owner, text] { QueryTask::run(owner, text); });
    } catch (const platform::IllegalStateException&) {
        // close() stops the queue before it takes the monitor, so the queue can refuse the task
        // even though the check above passed. The caller gets the same error either way.
        throw platform::IllegalStateException("Communicator is closed");
    }
}

// Draws until an id fits: -5 becomes 5, while 31337 and -31337 both lead to a new draw.
int32_t MicpCommunicator::getNextId() {
    std::lock_guard<std::mutex> lock(randomMutex_);
    for (;;) {
        int32_t id = random_();
        // The most negative number has no positive counterpart and stays as it is.
        if (id < 0 && id != INT32_MIN) id = -id;
        if (id != SELF_QUERY_ID) return id;
    }
}

bool MicpCommunicator::wasSent(int32_t id) const {
    return idsWeSent_.contains(id);
}

size_t MicpCommunicator::getMulticastSocketCount() const {
    std::shared_lock<std::shared_mutex> lock(socketsMutex_);
    return multiSockets_ ? multiSockets_->size() : 0;
}

void MicpCommunicator::addMicpListener(const std::shared_ptr<MicpListener>& listener) {
    // Adding, removing and the clean-up in close() must use the same sourceKey(), the address of
    // the MicpSource part, or the bus would not match them.
    listeners_->addListener(sourceKey(), listener, MicpListener::METHODS);
}

void MicpCommunicator::removeMicpListener(const std::shared_ptr<MicpListener>& listener) {
    listeners_->removeListener(sourceKey(), listener, MicpListener::METHODS);
}

std::vector<uint8_t> MicpCommunicator::encode(const icp::ICPMessage& message) const {
    std::vector<uint8_t> bytes(static_cast<size_t>(message.getByteArrayLength()), 0);
    message.toByteArray(bytes);
    return bytes;
}

void MicpCommunicator::sendIcpMessage(const icp::ICPMessage& message, const icp::ICPMessage::Address& address,
                                      int32_t port) {
    // Checked before the cast to 16 bits below, which would turn 65536 into port 0.
    if (port < 0 || port > 65535) throw platform::IllegalArgumentException("port out of range:" + std::to_string(port));
    const std::vector<uint8_t> bytes = encode(message);
    // Held until the send is done, so that close() cannot release the socket in the middle of it.
    std::shared_lock<std::shared_mutex> lock(socketsMutex_);
    if (!multiSockets_) throw platform::IllegalStateException("go() hasn't been called yet");
    if (!uniSocket_) throw platform::IOException("Socket is closed");
    LOG4CXX_DEBUG(logger(), "unisend (" << bytes.size() << "):" << sentText(bytes, message));
    uniSocket_->send(bytes.data(), bytes.size(), address, static_cast<uint16_t>(port));
}

void MicpCommunicator::sendMicpMessage(const icp::ICPMessage& message) {
    const std::vector<uint8_t> bytes = encode(message);
    std::shared_lock<std::shared_mutex> lock(socketsMutex_);
    if (!multiSockets_) throw platform::IllegalStateException("go() hasn't been called yet");
    LOG4CXX_DEBUG(logger(), "multisend (" << bytes.size() << "):" << sentText(bytes, message));
    // Dereferencing group_ is valid here because the list has sockets only if go() had a group to
    // join. A failure on one interface is logged and the others still get the message.
    for (const auto& socket : *multiSockets_) {
        try {
            socket->send(bytes.data(), bytes.size(), *group_, static_cast<uint16_t>(multiPort_));
        } catch (const platform::IOException& e) {
            LOG4CXX_DEBUG(logger(), "Exception sending MICP message " << e.toString());
        }
    }
}

// Runs on a receiver thread. A query is dropped when its id is one of ours and a reply when it is
// not; SELF_QUERY_ID skips both tests. What remains is fired under the listener method that fits
// its kind and the socket it came from.
void MicpCommunicator::received(const std::shared_ptr<icp::ICPMessage>& message, bool multicast) {
    static const std::string multicastQuery = "multicastQueryReceived";
    static const std::string unicastQuery = "unicastQueryReceived";
    static const std::string multicastReply = "multicastReplyReceived";
    static const std::string unicastReply = "unicastReplyReceived";
    const bool fromUs = idsWeSent_.contains(message->getIdentifier());
    const bool special = message->getIdentifier() == SELF_QUERY_ID;
    const std::string* method;
    if (dynamic_cast<const icp::ICPQuery*>(message.get())) {
        if (!special && fromUs) {
            LOG4CXX_DEBUG(logger(), "discarding query that's from us.");
            return;
        }
        method = multicast ? &multicastQuery : &unicastQuery;
    } else {
        if (!special && !fromUs) {
            LOG4CXX_DEBUG(logger(), "discarding reply that's not for us");
            return;
        }
        method = multicast ? &multicastReply : &unicastReply;
    }
    // Receivers test and count in separate steps, so several passing together can exceed the limit
    // slightly.
    if (pendingEvents_->load() >= maxPendingEvents_.load()) {
        droppedEvents_.fetch_add(1);
        // The exchange lets one warning through for each spell of dropping; further drops show up
        // in the counter and the debug log.
        if (!dropping_.exchange(true)) {
            LOG4CXX_WARN(logger(), "Listeners are behind by " << pendingEvents_->load()
                                                             << " messages; dropping received messages until they catch up");
        }
        LOG4CXX_DEBUG(logger(), "dropping (listeners behind) " << message->toString());
        return;
    }
    // The warning is armed again only at half the limit, so that a count hovering near it does not
    // flood the log: with 10000, after a drop, once a message finds 5000 or fewer pending.
    if (pendingEvents_->load() <= maxPendingEvents_.load() / 2) dropping_.store(false);
    LOG4CXX_DEBUG(logger(), *method << message->toString());
    // The deleter holds the counter itself and not the communicator, because deleting the event
    // may release the last reference to the communicator just before the count goes down.
    std::shared_ptr<std::atomic<int64_t>> pending = pendingEvents_;
    std::unique_ptr<MicpEvent> made(new MicpEvent(shared_from_this(), message));
    // Counted before firing, since the bus thread may deliver and release the event before fire
    // returns.
    pending->fetch_add(1);
    // Counted out when the bus lets the event go (delivered, dropped, or a
    // failed fire); should the shared_ptr itself fail, its deleter runs too.
    std::shared_ptr<MicpEvent> event(made.release(), [pending](MicpEvent* e) {
        delete e;
        pending->fetch_sub(1);
    });
    listeners_->fire(std::move(event), *method);
}

void MicpCommunicator::setMaxPendingEvents(int64_t max) {
    // With a limit of 0 the test in received would hold even with nothing pending, and every
    // message that passes the id filter would be dropped.
    if (max < 1) throw platform::IllegalArgumentException("max must be at least 1");
    maxPendingEvents_.store(max);
}

std::string MicpCommunicator::toString() const {
    return "MicpCommunicator[multiPort=" + std::to_string(multiPort_) + ",uniPort=" + std::to_string(uniPort_.load()) +
           "]";
}

}  // namespace micp
