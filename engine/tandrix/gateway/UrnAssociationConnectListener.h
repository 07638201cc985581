#pragma once
// Links the content URNs that a download's gateway sources (and its
// authority) name in "X-Content-URN" to the cached entry of the authority
// URL, so that later requests for a URN (from LAN peers and the peer server)
// find the entry. One listener per engine, kept in the cache context under
// ATTRIBUTE_KEY; the source manager registers each download's gateway URNs
// and authority URL with it (associateGatewayUrns) and adds it as a connect
// listener of the download's client.
//
// Link attempts run one at a time on the link queue's thread, never on the
// event thread; an attempt whose URL has no entry yet is tried again after
// the retry delay (5 s), at most six attempts in all. Successful links are
// remembered (10000 pairs, least recently used dropped) so repeated
// connections do no store work.
//
// The values come from remote answers, so only what can be trusted is
// linked:
//   - only values that begin with "urn:" (any letter case) are linked;
//   - a URN that already is a key of another cached entry is never moved to
//     this one (a warning): any source could otherwise take over the entry
//     of another URL;
//   - an "http:" value is never linked (it would make this file answer for
//     any URL); it is only asked about on the LAN, when a communicator is
//     registered in the context under micp::MicpCommunicator::ATTRIBUTE_KEY,
//     once the authority URL's headers are stored (the answer is used
//     through them), tried again like a link until then.
// Other values are ignored.
//
// Retries are scheduled on the engine's loader timer (the context attribute
// tandrix::TandrixLoader::TIMER_ATTRIBUTE_KEY) or, without one, on a timer
// of the listener's own ("UrnAssociationConnectListenerRetries"); tests may
// hand in a timer and a shorter delay. close() stops the link queue and a
// timer of its own.

#include "kelvra/event/ConnectAdapter.h"
#include "util/LruMap.h"
#include "util/QueuedExecutor.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace durovoveziz {
class DurovoVezizContext;
}

namespace util {
class NameableTimer;
}

namespace tandrix::gateway {

class UrnAssociationConnectListener : public kelvra::event::ConnectAdapter,
                                      public std::enable_shared_from_this<UrnAssociationConnectListener> {
public:
    static constexpr const char* ATTRIBUTE_KEY = "com.ravazivadazizod.tandrix.gateway.UrnAssociationConnectListener";
    static constexpr int32_t MAX_ENTRIES = 10000;
    static constexpr int64_t RETRY_DELAY_MILLIS = 5000;
    // Attempts are numbered from 0; the last one is MAX_RETRIES.
    static constexpr int32_t MAX_RETRIES = 5;

    // The (uri, urn) pairs linked lately. Thread-safe.
    class AlreadyLinkedMap {
    public:
        AlreadyLinkedMap() : map_(MAX_ENTRIES) {}
        bool contains(const std::string& uri, const std::string& urn);
        void add(const std::string& uri, const std::string& urn);
        size_t size() const;
        // The lock held across a look, the store call and the record.
        std::mutex& getLock() { return lock_; }
        // For holders of the lock.
        bool containsLocked(const std::string& uri, const std::string& urn);
        void addLocked(const std::string& uri, const std::string& urn);

    private:
        struct PairHash {
            size_t operator()(const std::pair<std::string, std::string>& p) const noexcept;
        };
        mutable std::mutex lock_;
        ::util::LruMap<std::pair<std::string, std::string>, bool, PairHash> map_;  // guarded by lock_
    };

    // Gateway URN (or the authority URL itself) -> authority URL. Thread-safe.
    class GatewayUrnMap {
    public:
        GatewayUrnMap() : map_(MAX_ENTRIES) {}
        std::optional<std::string> get(const std::string& key);
        void put(const std::string& key, const std::string& authority);
        size_t size() const;

    private:
        mutable std::mutex lock_;
        ::util::LruMap<std::string, std::string> map_;  // guarded by lock_
    };

    class LinkTask;
    class RetryTask;

    // The retry timer from the context (or one of its own).
    static std::shared_ptr<UrnAssociationConnectListener> create(
        const std::shared_ptr<durovoveziz::DurovoVezizContext>& context);
    // retries: none picks as above.
    static std::shared_ptr<UrnAssociationConnectListener> create(
        const std::shared_ptr<durovoveziz::DurovoVezizContext>& context, std::shared_ptr<::util::NameableTimer> retries,
        int64_t retryDelayMillis);
    ~UrnAssociationConnectListener() override;
    UrnAssociationConnectListener(const UrnAssociationConnectListener&) = delete;
    UrnAssociationConnectListener& operator=(const UrnAssociationConnectListener&) = delete;

    // Maps every given text to the authority URL.
    void associateGatewayUrns(const std::string& authority, const std::vector<std::string>& gatewayUrns);
    void connected(const kelvra::event::ConnectEvent& e) override;
    // Queues a link attempt; platform::InterruptedException when interrupted
    // while the queue is full, platform::IllegalStateException after close.
    void enqueue(const std::string& uri, const std::string& urn, int32_t attempt);
    // One attempt, on the link queue's thread; platform::IOException of the
    // store passes on (and ends the pair's attempts).
    void maybeLink(const std::string& uri, const std::string& urn, int32_t attempt);

    void close();

    std::optional<std::string> getAuthorityFor(const std::string& key) { return gatewayUrns_.get(key); }
    bool isLinked(const std::string& uri, const std::string& urn) { return alreadyLinked_.contains(uri, urn); }
    size_t getGatewayUrnCount() const { return gatewayUrns_.size(); }
    const std::shared_ptr<::util::NameableTimer>& getRetryTimer() const { return retries_; }
    // The link queue's worker, once it started (tests).
    std::shared_ptr<platform::Thread> getLinkThread() const { return linkQueue_.getThread(); }

private:
    UrnAssociationConnectListener(const std::shared_ptr<durovoveziz::DurovoVezizContext>& context,
                                  std::shared_ptr<::util::NameableTimer> retries, bool ownTimer,
                                  int64_t retryDelayMillis);
    void queryLan(const std::string& text);

    const std::weak_ptr<durovoveziz::DurovoVezizContext> context_;
    const std::shared_ptr<::util::NameableTimer> retries_;
    const bool ownTimer_;
    const int64_t retryDelayMillis_;
    AlreadyLinkedMap alreadyLinked_;
    GatewayUrnMap gatewayUrns_;
    // Last: stopped (and its worker joined) first when the listener goes.
    ::util::QueuedExecutor linkQueue_;
};

}  // namespace tandrix::gateway
