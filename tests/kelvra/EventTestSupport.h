/*
 * Stands in for both ends of event delivery: a source that fits whichever kind an event asks for,
 * and a listener that writes down what it is told. The listener methods all funnel into one
 * private step, which appends to two parallel lists under a mutex and wakes waiters, so events can
 * arrive on one thread while a test waits and reads on another. The thread check and the hook are
 * plain fields read without that mutex, so they have to be set before events can arrive. After
 * that a test waits for a count and compares copies of the lists.
 */
#pragma once
// Sources and a recording listener for the tests of the engine's events and
// their dispatch.

#include "kelvra/event/ConnectListener.h"
#include "kelvra/event/DownloadListener.h"
#include "kelvra/event/MetadataDiscoveryListener.h"
#include "kelvra/event/PropertyChangeListener.h"
#include "kelvra/event/ScheduleListener.h"
#include "kelvra/event/SnarfListener.h"
#include "kelvra/event/VerificationListener.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace eventtest {

using namespace kelvra::event;

// A source of every kind, printed as its name.
class AnySource : public DownloadSource,
                  public ConnectSource,
                  public SnarfSource,
                  public ScheduleSource,
                  public VerificationSource,
                  public MetadataDiscoverySource,
                  public PropertyChangeSource {
public:
    explicit AnySource(std::string name) : name_(std::move(name)) {}
    std::string toString() const override { return name_; }

private:
    std::string name_;
};

// A snarf source that is not also a download source.
class SnarfOnlySource : public SnarfSource {
public:
    // The fixed text matters: the test of the refused snarf source expects it at the end of the
    // error message.
    std::string toString() const override { return "SnarfOnly"; }
};

// Records "<operation> <event text>" for every call, and whether it ran where
// expected (onExpectedThread, when set). An optional hook runs after each record.
class Recorder : public DownloadListener,
                 public ConnectListener,
                 public SnarfListener,
                 public ScheduleListener,
                 public VerificationListener,
                 public MetadataDiscoveryListener,
                 public PropertyChangeListener {
public:
    // The operation name is spelled out by hand here and below, and has to equal the method's own
    // name, because the table tests compare it with the name they looked up.
    void bytesReceived(const DownloadEvent& e) override { record("bytesReceived", e); }
    void downloadCompleted(const DownloadEvent& e) override { record("downloadCompleted", e); }
    void downloadFailed(const DownloadEvent& e) override { record("downloadFailed", e); }
    void downloadCanceled(const DownloadEvent& e) override { record("downloadCanceled", e); }
    void downloadStalled(const DownloadEvent& e) override { record("downloadStalled", e); }
    void connected(const ConnectEvent& e) override { record("connected", e); }
    void connectFailed(const ConnectEvent& e) override { record("connectFailed", e); }
    void connectCanceled(const ConnectEvent& e) override { record("connectCanceled", e); }
    void connectStalled(const ConnectEvent& e) override { record("connectStalled", e); }
    void bytesSnarfed(const SnarfEvent& e) override { record("bytesSnarfed", e); }
    void snarfCompleted(const SnarfEvent& e) override { record("snarfCompleted", e); }
    void snarfFailed(const SnarfEvent& e) override { record("snarfFailed", e); }
    void snarfCanceled(const SnarfEvent& e) override { record("snarfCanceled", e); }
    void snarfStalled(const SnarfEvent& e) override { record("snarfStalled", e); }
    void flowScheduled(const ScheduleEvent& e) override { record("flowScheduled", e); }
    void goalChanged(const ScheduleEvent& e) override { record("goalChanged", e); }
    void goalMet(const ScheduleEvent& e) override { record("goalMet", e); }
    void bytesVerified(const VerificationEvent& e) override { record("bytesVerified", e); }
    void bytesCorrupted(const VerificationEvent& e) override { record("bytesCorrupted", e); }
    void verificationCompleted(const VerificationEvent& e) override { record("verificationCompleted", e); }
    void verificationFailed(const VerificationEvent& e) override { record("verificationFailed", e); }
    void verificationCanceled(const VerificationEvent& e) override { record("verificationCanceled", e); }
    void verificationStalled(const VerificationEvent& e) override { record("verificationStalled", e); }
    void fileSizeDiscovered(const MetadataDiscoveryEvent& e) override { record("fileSizeDiscovered", e); }
    void verificationMetadataMatchesAuthority(const MetadataDiscoveryEvent& e) override {
        record("verificationMetadataMatchesAuthority", e);
    }
    void propertyChange(const PropertyChangeEvent& e) override { record("propertyChange", e); }

    // Called once per event on the thread that delivers it. Left empty, each call counts as
    // expected.
    std::function<bool()> onExpectedThread;
    // Runs on the delivering thread, so it can act between two events. An exception it throws goes
    // back to the deliverer, with the record already stored.
    std::function<void(const std::string& operation, const util::EventObject& e)> hook;

    // Returns a copy made under the lock, so the caller can go through it while further events are
    // still being appended.
    std::vector<std::string> seen() {
        std::lock_guard l(mutex_);
        return seen_;
    }
    // The operations called, without the event texts.
    std::vector<std::string> operations() {
        std::lock_guard l(mutex_);
        return operations_;
    }
    // One call in the wrong place makes this false for good. It is also true when nothing was
    // recorded, so it says little without a check on the count.
    bool allOnExpectedThread() {
        std::lock_guard l(mutex_);
        return allOnExpectedThread_;
    }
    // Waits (bounded) until n calls were recorded.
    bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::unique_lock l(mutex_);
        // The predicate is tested before sleeping and after each wake-up, so calls recorded
        // earlier count and spurious wake-ups do no harm. The result is false only if fewer than n
        // calls are there when the limit runs out; more than n also passes.
        return changed_.wait_for(l, limit, [&] { return seen_.size() >= n; });
    }

private:
    void record(const std::string& operation, const util::EventObject& e) {
        // Evaluated before the lock is taken, so the check may itself call the reading methods of
        // this recorder.
        const bool expected = !onExpectedThread || onExpectedThread();
        {
            // Both lists grow under one lock, so entry i of one always belongs to entry i of the
            // other.
            std::lock_guard l(mutex_);
            seen_.push_back(operation + " " + e.toString());
            operations_.push_back(operation);
            allOnExpectedThread_ = allOnExpectedThread_ && expected;
            changed_.notify_all();
        }
        // Outside the lock because the mutex is not recursive: a hook that calls seen() or
        // operations() would otherwise deadlock. It also means waitFor can return before the hook
        // for the last event has finished.
        if (hook) hook(operation, e);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
    std::vector<std::string> operations_;
    bool allOnExpectedThread_ = true;
};

}  // namespace eventtest
