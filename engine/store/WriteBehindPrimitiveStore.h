#pragma once
// A decorator that takes puts and removals into a queue at once and lets a
// background thread, "Delayed Writer : " + the store below's text, apply them
// one key at a time, at a pace of 10000 / n ms per write for n pending keys
// (a lone write waits at most 10 s, more than 10000 go out without pause).
// Reads see the queued values.
//
// Each writer failure, of any kind, is kept and raised by the next put,
// remove, flush or close, once; the writer itself carries on, so flush and
// close never wait on a writer that has died. A pair the store below would
// refuse for itself (checkPut) is refused to the caller of put before it is
// queued. The queue holds each pending key once, and at most maxPending + 1
// of them: beyond that, writes of new keys go straight through, under the
// lock.
//
// The writer applies a queued write without the lock, so the store below must
// serialise its own operations. The clock is injectable; the destructor closes
// the store (writing what is queued) and ends the writer before anything of
// the object goes.

#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "platform/Thread.h"
#include "store/PrimitiveStore.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace store {

template <typename V>
class WriteBehindPrimitiveStore : public virtual PrimitiveStore<V> {
public:
    using Value = typename PrimitiveStore<V>::Value;
    // Milliseconds of a wall clock.
    using Clock = std::function<int64_t()>;
    static constexpr int32_t DEFAULT_MAX_PENDING = 1000;

    explicit WriteBehindPrimitiveStore(std::shared_ptr<PrimitiveStore<V>> store,
                                       int32_t maxPending = DEFAULT_MAX_PENDING, Clock clock = systemClock())
        : store_(std::move(store)), maxPending_(maxPending), clock_(std::move(clock)) {
        if (!store_) throw platform::NullPointerException("store");
        writer_ = platform::Thread::create([this] { runWriter(); }, "Delayed Writer : " + store_->toString());
        writer_->setDaemon(true);
        writer_->start();
    }

    ~WriteBehindPrimitiveStore() override {
        // A writer error met here was already logged by the writer; the
        // second round writes what the first one could not report.
        for (int round = 0; round < 2 && !isClosed(); ++round) {
            try {
                close();
            } catch (const std::exception& e) {
                LOG4CXX_WARN(logger(), "Closing " << toString() << ": " << platform::describe(e));
            } catch (...) {
            }
        }
        {
            platform::Synchronized sync(lock_);
            closed_ = true;
            lock_.notifyAll();
        }
        joinWriter();
    }

    WriteBehindPrimitiveStore(const WriteBehindPrimitiveStore&) = delete;
    WriteBehindPrimitiveStore& operator=(const WriteBehindPrimitiveStore&) = delete;

    bool containsKey(const std::string& key) override {
        platform::Synchronized sync(lock_);
        auto it = pending_.find(key);
        if (it != pending_.end()) return it->second != nullptr;
        return store_->containsKey(key);
    }
    Value get(const std::string& key) override {
        platform::Synchronized sync(lock_);
        auto it = pending_.find(key);
        if (it != pending_.end()) return it->second;
        return store_->get(key);
    }
    // An empty value is a removal.
    void put(const std::string& key, Value value) override {
        platform::Synchronized sync(lock_);
        checkState();
        if (value) store_->checkPut(key, value);
        queue(key, std::move(value));
    }
    void remove(const std::string& key) override {
        platform::Synchronized sync(lock_);
        checkState();
        queue(key, nullptr);
    }
    // Returns when nothing is pending; the writer goes at full speed meanwhile.
    void flush() {
        platform::Synchronized sync(lock_);
        while (!pending_.empty()) {
            checkState();
            lastFlushTime_ = clock_() - 20000;
            lock_.notifyAll();
            waitInterruptibly(0);
        }
    }
    // Writes what is queued, closes the store below and ends the writer.
    // Afterwards put and remove fail with "Sorry, we're closed".
    void close() override {
        {
            platform::Synchronized sync(lock_);
            flush();
            store_->close();
            closed_ = true;
            lock_.notifyAll();
        }
        joinWriter();
    }
    void checkPut(const std::string& key, const Value& value) override { store_->checkPut(key, value); }
    std::string toString() const override { return "WriteBehindPrimitiveStore[store=" + store_->toString() + "]"; }

    bool isClosed() const {
        platform::Synchronized sync(lock_);
        return closed_;
    }
    // Whether the writer thread still runs; for tests and diagnostics.
    bool isWriterAlive() const { return writer_->isAlive(); }

protected:
    // Raises a writer error that nobody has seen (clearing it), or "Sorry,
    // we're closed" after close.
    void checkState() {
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
        if (closed_) throw platform::IOException("Sorry, we're closed");
    }

    static Clock systemClock() {
        return [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    }

    mutable platform::Monitor lock_;
    const std::shared_ptr<PrimitiveStore<V>> store_;
    // Values waiting to be written; an empty value is a queued removal.
    std::unordered_map<std::string, Value> pending_;

private:
    static log4cxx::LoggerPtr logger() { return log4cxx::Logger::getLogger("store.WriteBehindPrimitiveStore"); }

    void queue(const std::string& key, Value value) {
        auto it = pending_.find(key);
        if (it == pending_.end() && static_cast<int64_t>(pendingKeys_.size()) > maxPending_) {
            if (value)
                store_->put(key, std::move(value));
            else
                store_->remove(key);
            return;
        }
        // A key already pending is either still in the list, where it will be
        // written with its newest value, or being written now, and the writer
        // then writes the newer value at once: no second list entry needed.
        if (it == pending_.end()) {
            pending_.emplace(key, std::move(value));
            pendingKeys_.push_back(key);
        } else {
            it->second = std::move(value);
        }
        lock_.notifyAll();
    }

    // millis 0: no limit. An interruption is an interrupted-I/O failure.
    void waitInterruptibly(int64_t millis) {
        try {
            lock_.wait(millis);
        } catch (const platform::InterruptedException& e) {
            throw platform::InterruptedIOException(e.what());
        }
    }

    void fail(std::exception_ptr error) {
        platform::Synchronized sync(lock_);
        error_ = std::move(error);
        lock_.notifyAll();
    }

    void write(const std::string& key, const Value& value) {
        try {
            if (value)
                store_->put(key, value);
            else
                store_->remove(key);
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Delayed write of " << key << " failed: " << platform::describe(e));
            fail(std::current_exception());
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void runWriter() {
        for (;;) {
            std::string key;
            Value value;
            {
                platform::Synchronized sync(lock_);
                if (closed_) break;
                try {
                    const int64_t now = clock_();
                    const auto n = static_cast<int64_t>(pending_.size());
                    if (n >= 1) {
                        const int64_t pause = 10000 / n;
                        const int64_t waited = now - lastFlushTime_;
                        if (waited < pause) {
                            // At least 1 ms: 0 would wait without end.
                            lock_.wait(std::max<int64_t>(pause - waited, 1));
                            continue;
                        }
                    }
                    if (pendingKeys_.empty()) {
                        lock_.wait();
                        continue;
                    }
                    key = std::move(pendingKeys_.front());
                    pendingKeys_.pop_front();
                    auto it = pending_.find(key);
                    if (it == pending_.end()) continue;
                    lastFlushTime_ = now;
                    value = it->second;
                } catch (const platform::InterruptedException& e) {
                    error_ = std::make_exception_ptr(platform::InterruptedIOException(e.what()));
                    lock_.notifyAll();
                    continue;
                }
            }
            for (;;) {
                write(key, value);
                platform::Synchronized sync(lock_);
                lock_.notifyAll();
                auto it = pending_.find(key);
                if (it == pending_.end() || it->second == value) {
                    if (it != pending_.end()) pending_.erase(it);
                    break;
                }
                value = it->second;
            }
        }
        platform::Synchronized sync(lock_);
        lock_.notifyAll();
    }

    void joinWriter() {
        if (platform::Thread::currentThread() == writer_) return;
        writer_->join();
    }

    std::deque<std::string> pendingKeys_;
    const int32_t maxPending_;
    const Clock clock_;
    int64_t lastFlushTime_ = 0;
    std::exception_ptr error_;
    bool closed_ = false;
    std::shared_ptr<platform::Thread> writer_;
};

}  // namespace store
