#pragma once
// Asks gateways' name-to-locations services where a resource can be found.
// Lookups run one at a time, in the order queued, on one background thread
// (started by the first lookup); each line of an answer that is a URL becomes
// a DiscoveryEvent fired on the source's event bus under "sourceDiscovered".
//
// close() stops at once: pending lookups are dropped, the running one is
// interrupted (its connection read wakes) and its remaining lines are not
// reported; the listeners are removed from the bus, and a bus the source made
// itself is closed.

#include "mesh/DiscoveryListener.h"
#include "mesh/DiscoverySource.h"
#include "platform/InputStream.h"
#include "util/QueuedExecutor.h"
#include "util/ReflectiveEventDispatch.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mesh {

class NameToLocationsDiscoverySource : public DiscoverySource {
public:
    // Longest answer line taken as a location; a longer one is discarded.
    static constexpr size_t MAX_LINE_LENGTH = 8192;

    // A source with a bus of its own (closed by close()).
    NameToLocationsDiscoverySource();
    // A source firing on the given bus.
    explicit NameToLocationsDiscoverySource(std::shared_ptr<util::ReflectiveEventDispatch> red);
    ~NameToLocationsDiscoverySource() override;
    NameToLocationsDiscoverySource(const NameToLocationsDiscoverySource&) = delete;
    NameToLocationsDiscoverySource& operator=(const NameToLocationsDiscoverySource&) = delete;

    void addDiscoveryListener(const std::shared_ptr<DiscoveryListener>& listener) override;
    void removeDiscoveryListener(const std::shared_ptr<DiscoveryListener>& listener) override;

    // Queues a lookup of url (the whole lookup URL at a gateway's service)
    // and returns at once; never fails towards the caller. After close the
    // lookup is dropped with a warning.
    void enqueue(std::optional<std::string> urn, std::string url);

    // One lookup, on the calling thread: every error is logged.
    void query(const std::optional<std::string>& urn, const std::string& url);

    // Reports one location on the bus, unless the bus takes no more events.
    void fireReport(const std::optional<std::string>& urn, const std::string& url);

    // Reads a gateway's answer line by line (a line ends at LF, CR or CR LF)
    // and calls report for each line that names a location: lines starting
    // with "#" are skipped, empty lines, lines longer than MAX_LINE_LENGTH and
    // lines that are not well-formed URLs are logged and skipped. Stops early
    // when `stop` returns true. I/O errors of the stream reach the caller.
    static void readAnswer(platform::InputStream& in, const std::function<void(const std::string&)>& report,
                           const std::function<bool()>& stop = {});

    void close();
    bool isClosed() const { return closed_.load(); }
    bool createdRed() const { return createdRed_; }
    const std::shared_ptr<util::ReflectiveEventDispatch>& getReflectiveEventDispatch() const { return red_; }

    // One queued lookup.
    class QueryTask {
    public:
        QueryTask(NameToLocationsDiscoverySource* owner, std::optional<std::string> urn, std::string url);
        void operator()() const;

    private:
        // The owner's close() waits for the worker, so the task never outlives it.
        NameToLocationsDiscoverySource* owner_;
        std::optional<std::string> urn_;
        std::string url_;
    };

private:
    const void* sourceKey() const { return static_cast<const DiscoverySource*>(this); }

    util::QueuedExecutor queryQueue_;
    std::shared_ptr<util::ReflectiveEventDispatch> red_;
    bool createdRed_;
    std::atomic<bool> closed_{false};
};

}  // namespace mesh
