#pragma once
// Helpers for the content verifier tests: a recorder of verdicts as short
// texts ("bytesVerified 0-999"), and a repair file over a temporary file
// whose writes are attributed to a URL the test names.

#include "io/FileRaf.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RepairRaf.h"
#include "kelvra/event/VerificationAdapter.h"
#include "kelvra/event/VerificationEvent.h"
#include "kelvra/event/VerificationSource.h"
#include "platform/Exception.h"
#include "support/TempDir.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace verifiertest {

class Source : public kelvra::event::VerificationSource {
public:
    std::string toString() const override { return "client"; }
};

class Verdicts : public kelvra::event::VerificationAdapter {
public:
    void bytesVerified(const kelvra::event::VerificationEvent& e) override { record("bytesVerified", e); }
    void bytesCorrupted(const kelvra::event::VerificationEvent& e) override { record("bytesCorrupted", e); }
    void verificationCompleted(const kelvra::event::VerificationEvent& e) override {
        record("verificationCompleted", e);
    }
    void verificationFailed(const kelvra::event::VerificationEvent& e) override { record("verificationFailed", e); }
    void verificationCanceled(const kelvra::event::VerificationEvent& e) override {
        record("verificationCanceled", e);
    }

    std::vector<std::string> all() {
        std::lock_guard l(mutex_);
        return seen_;
    }
    // The messages of the failures carried by the events, in order.
    std::vector<std::string> errors() {
        std::lock_guard l(mutex_);
        return errors_;
    }
    // Waits (bounded) until n verdicts were recorded.
    bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock l(mutex_);
        return changed_.wait_for(l, limit, [&] { return seen_.size() >= n; });
    }

private:
    void record(const std::string& op, const kelvra::event::VerificationEvent& e) {
        std::lock_guard l(mutex_);
        seen_.push_back(e.getRange() ? op + " " + e.getRange()->toString() : op);
        if (e.getException()) errors_.push_back(platform::whatOf(e.getException()));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
    std::vector<std::string> errors_;
};

// A dispatch with a verdict recorder, and a repair file of `size` bytes whose
// writes are attributed to `writer`.
struct Rig {
    explicit Rig(int64_t size)
        : raf(std::make_shared<kelvra::RepairRaf>(
              std::make_shared<io::FileRaf>(dir.path() / "data", "rw"), nullptr,
              size > 0 ? util::RangeSet(util::Range(int64_t{0}, size - 1)) : util::RangeSet(),
              [this]() -> std::optional<std::string> {
                  std::lock_guard l(writerLock);
                  return writer;
              })) {
        dispatch->addVerificationListener(*source, verdicts);
    }
    ~Rig() { dispatch->close(); }

    void write(int64_t pos, const std::vector<uint8_t>& bytes, const std::string& as) {
        {
            std::lock_guard l(writerLock);
            writer = as;
        }
        raf->seekAndWrite(pos, bytes.data(), 0, static_cast<int32_t>(bytes.size()));
    }

    testsupport::TempDir dir;
    std::mutex writerLock;
    std::optional<std::string> writer;
    std::shared_ptr<kelvra::KelvraDispatch> dispatch = std::make_shared<kelvra::KelvraDispatch>();
    std::shared_ptr<Source> source = std::make_shared<Source>();
    std::shared_ptr<Verdicts> verdicts = std::make_shared<Verdicts>();
    std::shared_ptr<const void> key = std::make_shared<int>(1);
    std::shared_ptr<kelvra::RepairRaf> raf;
};

}  // namespace verifiertest
