/*
 * Fetches lookup URLs and turns the lines of each answer into events. enqueue() hands a QueryTask
 * to the queue, whose worker calls query(); that opens the connection and passes the stream to
 * readAnswer(), which calls fireReport() for each accepted line. The closed_ flag is shared
 * between threads: close() sets it first, and the running lookup checks it at each line end. Tasks
 * hold a bare pointer to the source, so close() has to wait for the worker before the source is
 * destroyed.
 */
#include "mesh/NameToLocationsDiscoverySource.h"

#include "mesh/DiscoveryEvent.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "platform/URL.h"
#include "platform/URLConnection.h"

#include <array>

namespace mesh {

namespace {

log4cxx::LoggerPtr logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.mesh.NameToLocationsDiscoverySource");
    return l;
}

// What a log line shows of an over-long answer line.
constexpr size_t SHOWN_OF_LONG_LINE = 200;

}  // namespace

NameToLocationsDiscoverySource::NameToLocationsDiscoverySource()
    : NameToLocationsDiscoverySource(std::make_shared<util::ReflectiveEventDispatch>()) {
    // Set in the body because the constructor delegated to has already stored false. close()
    // relies on it to tell a bus made here from one passed in.
    createdRed_ = true;
}

NameToLocationsDiscoverySource::NameToLocationsDiscoverySource(std::shared_ptr<util::ReflectiveEventDispatch> red)
    : queryQueue_("NameToLocationsQueue"), red_(std::move(red)), createdRed_(false) {
    if (!red_) throw platform::NullPointerException("red");
    LOG4CXX_DEBUG(logger(), "Created NameToLocationsDiscoverySource");
}

NameToLocationsDiscoverySource::~NameToLocationsDiscoverySource() {
    // No exception may leave a destructor, so failures of close() end here.
    try {
        close();
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Closing the discovery source failed: " << platform::describe(e));
    } catch (...) {
    }
}

void NameToLocationsDiscoverySource::addDiscoveryListener(const std::shared_ptr<DiscoveryListener>& listener) {
    // sourceKey() is this object as a DiscoverySource pointer, the same form a DiscoveryEvent
    // passes on as its source. Adding, removing and firing must all use that one form of the
    // pointer.
    red_->addListener(sourceKey(), listener, DiscoveryListener::DISCOVERY_LISTENER_METHODS);
}

void NameToLocationsDiscoverySource::removeDiscoveryListener(const std::shared_ptr<DiscoveryListener>& listener) {
    red_->removeListener(sourceKey(), listener, DiscoveryListener::DISCOVERY_LISTENER_METHODS);
}

void NameToLocationsDiscoverySource::enqueue(std::optional<std::string> urn, std::string url) {
    LOG4CXX_DEBUG(logger(), "enqueue(urn=" << (urn ? *urn : "null") << ", url=" << url << ")");
    try {
        queryQueue_.execute(QueryTask(this, std::move(urn), std::move(url)));
    } catch (const platform::IllegalStateException&) {
        LOG4CXX_WARN(logger(), "Lookup dropped: the discovery source is closed");
    } catch (const platform::InterruptedException&) {
        // The queue is full and the caller is being stopped: the lookup is
        // dropped, the interruption stays visible to the caller.
        platform::Thread::currentThread()->interrupt();
        LOG4CXX_WARN(logger(), "Lookup dropped: interrupted while queueing it");
    }
}

void NameToLocationsDiscoverySource::query(const std::optional<std::string>& urn, const std::string& url) {
    LOG4CXX_DEBUG(logger(), "query(urn=" << (urn ? *urn : "null") << ", url=" << url << ")");
    try {
        const platform::URL target(url);
        const std::shared_ptr<platform::URLConnection> connection = target.openConnection();
        const std::shared_ptr<platform::InputStream> in = connection->getInputStream();
        try {
            // The URN comes from the lookup, not from the answer, so every location in one answer
            // is reported under the same URN. The second lambda ends the reading once the source
            // is closed.
            readAnswer(*in, [this, &urn](const std::string& location) { fireReport(urn, location); },
                       [this] { return closed_.load(); });
        } catch (...) {
            // Closes the stream on the failing path too, then passes the exception on to the
            // handler below.
            in->close();
            throw;
        }
        in->close();
    } catch (const platform::IOException& e) {
        if (closed_.load()) return;  // the interrupted read of a closed source
        LOG4CXX_WARN(logger(), "Unable to N2Ls on '" << url << "':" << e.getMessage());
    }
}

void NameToLocationsDiscoverySource::readAnswer(platform::InputStream& in,
                                                const std::function<void(const std::string&)>& report,
                                                const std::function<bool()>& stop) {
    std::array<uint8_t, 4096> buffer{};
    std::string line;
    bool tooLong = false;
    // Lives outside the read loop because a CR can be the last byte of one buffer and its LF the
    // first byte of the next.
    bool lastWasCr = false;
    auto endLine = [&] {
        // Tested before the line is reported, so a line completed after closing is dropped.
        // Returning false makes the caller leave readAnswer().
        if (stop && stop()) return false;
        LOG4CXX_DEBUG(logger(), "I2Ls said: '" << line << "'");
        // Comes before the "#" test, so an over-long comment line is discarded and logged like any
        // other long line.
        if (tooLong) {
            LOG4CXX_INFO(logger(), "Discarding bad URL from gateway: " << line << "...");
        } else if (!line.empty() && line[0] == '#') {
            // a comment
        } else if (line.empty()) {
            LOG4CXX_INFO(logger(), "Discarding bad URL from gateway: " << line);
        } else {
            bool wellFormed = true;
            try {
                // Parsed only to test the form; the text is reported exactly as received.
                platform::URL parsed(line);
            } catch (const platform::MalformedURLException&) {
                wellFormed = false;
            }
            if (wellFormed) {
                report(line);
            } else {
                LOG4CXX_INFO(logger(), "Discarding bad URL from gateway: " << line);
            }
        }
        line.clear();
        tooLong = false;
        return true;
    };
    bool any = false;  // bytes since the last line end
    for (;;) {
        const int32_t n = in.read(buffer.data(), 0, static_cast<int32_t>(buffer.size()));
        if (n < 0) break;
        for (int32_t i = 0; i < n; ++i) {
            const char c = static_cast<char>(buffer[static_cast<size_t>(i)]);
            // The line already ended at the CR, so its LF is swallowed. "a\r\n\r\n" thus gives the
            // lines "a" and "", not three or four.
            if (c == '\n' && lastWasCr) {
                lastWasCr = false;
                continue;
            }
            lastWasCr = c == '\r';
            if (c == '\n' || c == '\r') {
                if (!endLine()) return;
                any = false;
                continue;
            }
            any = true;
            if (tooLong) continue;
            // Byte 8192 is still stored; byte 8193 marks the line as too long and cuts it to 200
            // characters for the log. The rest of the line is skipped, so memory stays bounded
            // however long it runs.
            if (line.size() < MAX_LINE_LENGTH) {
                line.push_back(c);
            } else {
                tooLong = true;
                line.resize(SHOWN_OF_LONG_LINE);
            }
        }
    }
    // A last line without a line end still counts. After a final line end any is false, so no
    // extra empty line is logged.
    if (any) endLine();
}

void NameToLocationsDiscoverySource::fireReport(const std::optional<std::string>& urn, const std::string& url) {
    auto event = std::make_shared<DiscoveryEvent>(this, urn, url);
    LOG4CXX_DEBUG(logger(), "fireReport(" << event->toString() << ")");
    // A bus that has fired nothing yet takes reports: each source's bus is
    // its own, so dropping there would lose every report.
    const int32_t state = red_->getState();
    if (state == util::ReflectiveEventDispatch::VIRGIN || state == util::ReflectiveEventDispatch::RUNNING) {
        try {
            red_->fire(std::move(event), DiscoveryListener::DISCOVERY_LISTENER_METHODS.front());
            return;
        } catch (const platform::IllegalStateException&) {
            // closed between the look and the fire
        }
    }
    // Reached when the state forbids firing and also when the fire itself threw, since success
    // returns above.
    LOG4CXX_WARN(logger(), "Fired report against non-running ReflectiveEventDispatch");
}

void NameToLocationsDiscoverySource::close() {
    // The exchange lets only the first caller do the work. Setting the flag before the queue is
    // shut down means the interrupted read finds it set and ends without a warning.
    if (closed_.exchange(true)) return;
    queryQueue_.shutdownNow();
    // The worker must not wait for its own end. For other threads this wait keeps the owner alive
    // until the last task is done with it.
    if (!queryQueue_.isWorkerThread()) queryQueue_.awaitTermination(0);
    red_->removeListeners(sourceKey());
    // A bus passed in by the caller stays open and loses only this source's listeners. The close
    // is also skipped on the bus's own dispatch thread, for instance when a listener closes the
    // source.
    if (createdRed_ && !red_->isDispatchThread()) {
        try {
            red_->close();
        } catch (const platform::IllegalStateException&) {
            // already closed by someone else
        }
    }
}

NameToLocationsDiscoverySource::QueryTask::QueryTask(NameToLocationsDiscoverySource* owner,
                                                     std::optional<std::string> urn, std::string url)
    : owner_(owner), urn_(std::move(urn)), url_(std::move(url)) {}

void NameToLocationsDiscoverySource::QueryTask::operator()() const {
    owner_->query(urn_, url_);
}

}  // namespace mesh
