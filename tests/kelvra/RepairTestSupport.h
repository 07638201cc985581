#pragma once
// Fixtures for the repair tests: a content verifier that checks 64 KiB blocks
// against digests of the expected bytes, and a reader that takes a client's
// stream to its end on a thread of its own.
//
// The verifier works like a real one: a thread of its own waits until a
// whole block is written in the repair file, reads it with the data file's
// privileged key, and either reports it verified or unwrites it and reports
// it corrupt, then waits for it to be written again. Once every block is
// verified it reports the verification completed. It can be held back
// (released = false) so that a test decides when checking begins.

#include "kelvra/KelvraDispatch.h"
#include "kelvra/RepairRaf.h"
#include "kelvra/event/VerificationEvent.h"
#include "kelvra/event/VerificationSource.h"
#include "kelvra/verifier/ContentVerifier.h"
#include "kelvra/verifier/PrivilegedReaderRaf.h"
#include "platform/InputStream.h"
#include "platform/Monitor.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace repairtest {

class BlockVerifier : public kelvra::verifier::ContentVerifier {
public:
    static constexpr int64_t BLOCK = 65536;

    explicit BlockVerifier(std::string expected, bool released = true)
        : expected_(std::move(expected)), released_(released) {
        for (int64_t i = 0; i < blockCount(); ++i) {
            const util::Range b = block(i);
            digests_.push_back(digestOf(std::string_view(expected_).substr(static_cast<size_t>(b.getMin()),
                                                                           static_cast<size_t>(b.size()))));
        }
    }
    ~BlockVerifier() override { close(); }

    int64_t blockCount() const { return (static_cast<int64_t>(expected_.size()) + BLOCK - 1) / BLOCK; }
    util::Range block(int64_t i) const {
        return util::Range(i * BLOCK, std::min<int64_t>(static_cast<int64_t>(expected_.size()), (i + 1) * BLOCK) - 1);
    }

    // Lets the checking begin.
    void release() {
        auto raf = repairRaf();
        if (!raf) {
            released_ = true;
            return;
        }
        platform::Synchronized sync(*raf->getIoLock());
        released_ = true;
        raf->getIoLock()->notifyAll();
    }
    // The blocks reported corrupt, in report order (repeats included).
    std::vector<util::Range> corrupted() {
        std::lock_guard l(mutex_);
        return corrupted_;
    }
    std::vector<util::Range> verified() {
        std::lock_guard l(mutex_);
        return verifiedList_;
    }

    util::RangeSet alignRanges(const util::RangeSet& ranges, int64_t) override { return ranges; }
    void close() override {
        auto raf = repairRaf();
        if (raf) {
            platform::Synchronized sync(*raf->getIoLock());
            closed_ = true;
            raf->getIoLock()->notifyAll();
        } else {
            closed_ = true;
        }
        std::thread t;
        {
            std::lock_guard l(mutex_);
            if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) t = std::move(thread_);
        }
        if (t.joinable()) t.join();
    }
    std::shared_ptr<io::ChainableRaf> getDigestRaf() override { return nullptr; }
    std::shared_ptr<kelvra::KelvraDispatch> getDispatch() override { return dispatch_; }
    std::shared_ptr<kelvra::event::VerificationSource> getEventSource() override {
        std::lock_guard l(mutex_);
        return source_.lock();
    }
    std::shared_ptr<throttle::Throttle> getThrottle() override { return nullptr; }
    bool isActive() override { return true; }
    bool isClosed() override { return closed_.load(); }
    bool isComplete() override {
        std::lock_guard l(mutex_);
        return static_cast<int64_t>(verifiedList_.size()) >= blockCount() && allVerified_;
    }
    void setDispatch(std::shared_ptr<kelvra::KelvraDispatch> dispatch) override { dispatch_ = std::move(dispatch); }
    void setEventSource(std::shared_ptr<kelvra::event::VerificationSource> source) override {
        std::lock_guard l(mutex_);
        source_ = std::move(source);
    }
    void setGoal(const util::RangeSet&) override {}
    void setPrivilegedReaderKey(std::shared_ptr<const void> key) override { key_ = std::move(key); }
    void setRepairRaf(std::shared_ptr<kelvra::RepairRaf> raf) override {
        std::lock_guard l(mutex_);
        raf_ = std::move(raf);
    }
    void setThrottle(std::shared_ptr<throttle::Throttle>) override {}
    void startVerification() override {
        std::lock_guard l(mutex_);
        thread_ = std::thread([this] { run(); });
    }

private:
    static size_t digestOf(std::string_view bytes) { return std::hash<std::string_view>()(bytes); }

    std::shared_ptr<kelvra::RepairRaf> repairRaf() {
        std::lock_guard l(mutex_);
        return raf_;
    }

    void run() {
        kelvra::verifier::PrivilegedReaderRaf::ReaderKeyScope scope(key_);
        auto raf = repairRaf();
        std::vector<bool> good(static_cast<size_t>(blockCount()), false);
        try {
            for (;;) {
                int64_t index = -1;
                bool ok = false;
                {
                    // The block is checked and, when bad, unwritten under the
                    // chain's lock, so no writer comes in between.
                    platform::Synchronized sync(*raf->getIoLock());
                    for (;;) {
                        if (closed_) return;
                        if (released_) {
                            for (int64_t i = 0; i < blockCount() && index < 0; ++i)
                                if (!good[static_cast<size_t>(i)] && raf->isCommitted(block(i))) index = i;
                        }
                        if (index >= 0) break;
                        raf->getIoLock()->wait();
                    }
                    const util::Range b = block(index);
                    std::string bytes(static_cast<size_t>(b.size()), '\0');
                    int64_t done = 0;
                    while (done < b.size()) {
                        const int32_t n = raf->seekAndRead(b.getMin() + done, reinterpret_cast<uint8_t*>(bytes.data()),
                                                           static_cast<int32_t>(done),
                                                           static_cast<int32_t>(b.size() - done));
                        if (n <= 0) break;
                        done += n;
                    }
                    ok = done == b.size() && digestOf(bytes) == digests_[static_cast<size_t>(index)];
                    if (!ok) raf->unwrite(b);
                }
                const util::Range b = block(index);
                auto source = getEventSource();
                if (ok) {
                    good[static_cast<size_t>(index)] = true;
                    const bool all = std::all_of(good.begin(), good.end(), [](bool g) { return g; });
                    {
                        std::lock_guard l(mutex_);
                        verifiedList_.push_back(b);
                        allVerified_ = all;
                    }
                    dispatch_->fireBytesVerified(std::make_shared<kelvra::event::VerificationEvent>(source, b));
                    if (all) {
                        dispatch_->fireVerificationCompleted(std::make_shared<kelvra::event::VerificationEvent>(source));
                        return;
                    }
                } else {
                    {
                        std::lock_guard l(mutex_);
                        corrupted_.push_back(b);
                    }
                    dispatch_->fireBytesCorrupted(std::make_shared<kelvra::event::VerificationEvent>(source, b));
                }
            }
        } catch (const std::exception&) {
            // A closed dispatch or file ends the checking; the download's end
            // has been decided elsewhere.
        }
    }

    const std::string expected_;
    std::vector<size_t> digests_;
    // Under the repair file's chain lock once it is set.
    std::atomic<bool> released_;
    std::atomic<bool> closed_{false};

    std::mutex mutex_;
    // Weak, as the content verifiers hold it: the source owns the verifier.
    std::weak_ptr<kelvra::event::VerificationSource> source_;
    std::shared_ptr<kelvra::RepairRaf> raf_;
    std::vector<util::Range> corrupted_;
    std::vector<util::Range> verifiedList_;
    bool allVerified_ = false;
    std::thread thread_;

    std::shared_ptr<kelvra::KelvraDispatch> dispatch_;
    std::shared_ptr<const void> key_;
};

// Reads a stream to its end (or its error) on a thread of its own.
class StreamReader {
public:
    explicit StreamReader(std::shared_ptr<platform::InputStream> in) : in_(std::move(in)) {
        thread_ = std::thread([this] { run(); });
    }
    ~StreamReader() {
        if (thread_.joinable()) thread_.join();
    }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::string bytes() {
        std::lock_guard l(mutex_);
        return bytes_;
    }
    std::string error() {
        std::lock_guard l(mutex_);
        return error_;
    }

private:
    void run() {
        std::vector<uint8_t> buffer(16384);
        try {
            for (;;) {
                const int32_t n = in_->read(buffer.data(), 0, static_cast<int32_t>(buffer.size()));
                if (n < 0) break;
                std::lock_guard l(mutex_);
                bytes_.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
            }
        } catch (const std::exception& e) {
            std::lock_guard l(mutex_);
            error_ = e.what();
        }
        try {
            in_->close();
        } catch (const std::exception&) {
            // The read's outcome is the one that counts.
        }
    }

    std::shared_ptr<platform::InputStream> in_;
    std::mutex mutex_;
    std::string bytes_;
    std::string error_;
    std::thread thread_;
};

}  // namespace repairtest
