/*
 * Runs one connection attempt from open to parsed response head and turns its result into a single
 * kind of connect event. The subclass's doConnect fills uc_, from which the response code and then
 * the header fields are read into headers_. Failures are funnelled into platform::IOException so
 * that one handler can choose between failed and canceled. That handler reads headers_ too, so
 * what was stored before a failure travels with the event.
 */
#include "kelvra/HttpURLConnector.h"

#include "kelvra/ConnectArcher.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/https/KelvraHttps.h"
#include "net/URLConnectionResponseHeaders.h"
#include "platform/Exception.h"
#include "platform/Logging.h"

#include <chrono>
#include <utility>

namespace kelvra {

namespace {

log4cxx::LoggerPtr logger() {
    static log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.kelvra.HttpURLConnector");
    return log;
}

// Monotonic, so a change of the system time during an attempt cannot distort the measured connect
// time.
int64_t steadyMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void initHttpsOnce() {
    // The static's initializer runs once even when several threads construct connectors together.
    // Since the lambda swallows exceptions, a failed init still counts as done and is not tried
    // again.
    static const bool done = [] {
        try {
            https::KelvraHttps::init();
        } catch (...) {
            // HTTPS connections report the failure themselves.
        }
        return true;
    }();
    (void)done;
}

}  // namespace

HttpURLConnector::HttpURLConnector(platform::URL url, std::shared_ptr<event::ConnectSource> eventSource,
                                   std::shared_ptr<KelvraDispatch> dispatch, std::shared_ptr<KelvraContext> context)
    : url_(std::move(url)),
      eventSource_(std::move(eventSource)),
      dispatch_(std::move(dispatch)),
      context_(std::move(context)),
      clock_(steadyMillis) {
    // The checks read the members because the parameters have already been moved from.
    if (!eventSource_) throw platform::NullPointerException("eventSource");
    if (!dispatch_) throw platform::NullPointerException("dispatch");
    if (!context_) throw platform::NullPointerException("context");
    initHttpsOnce();
}

// An empty function restores the steady clock, so clock_ is always callable.
void HttpURLConnector::setClock(Clock clock) { clock_ = clock ? std::move(clock) : Clock(steadyMillis); }

void HttpURLConnector::connect() {
    auto archer = ConnectArcher::create(url_, eventSource_, dispatch_, context_);
    // No look-up of the host ahead of the connect: the platform's connection
    // resolves the name itself and keeps no cache that a look-up here could
    // warm, and a look-up cannot be broken off by a cancel.
    try {
        // Taken before doConnect, so the reported time also covers reading the code and headers: a
        // start of 1000 and 1250 at the event give 250 ms.
        const int64_t start = clock_();
        try {
            doConnect();
        } catch (const platform::IOException&) {
            // Passed on unwrapped; without this clause the next one would wrap I/O failures as
            // anomalous.
            throw;
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Anomolous exception caught: " << platform::describe(e));
            throw platform::IOException(std::string("Anomolous exception caught: ") + e.what(),
                                        std::current_exception());
        }
        if (!uc_) throw platform::IOException("No connection was opened: " + url_.toExternalForm());

        int32_t code;
        try {
            code = uc_->getResponseCode();
        } catch (const platform::IOException&) {
            // A first read may fail where a second succeeds; a second failure counts.
            code = uc_->getResponseCode();
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Anomolous exception suppressed: " << platform::describe(e));
            code = uc_->getResponseCode();
        }

        auto headers = std::make_shared<net::EndToEndHeaders>(code, uc_->getResponseMessage(), uc_->getRequestMethod());
        net::URLConnectionResponseHeaders view(uc_);
        // Fields are read by index until one has no key; a key without a value is kept with an
        // empty string.
        for (int32_t i = 0;; ++i) {
            auto key = view.getHeaderKey(i);
            if (!key) break;
            headers->addHeader(*key, view.getHeader(i).value_or(""));
        }
        headers_ = headers;
        const bool atOnce = !connectedAtOnce_ || connectedAtOnce_();
        archer->fireConnected(std::make_shared<event::ConnectEvent>(eventSource_, url_, headers_, clock_() - start),
                              atOnce);
    } catch (const platform::IOException&) {
        auto event = std::make_shared<event::ConnectEvent>(eventSource_, url_, headers_, std::current_exception());
        // Without a cancel check, the failure is reported as failed.
        if (canceled_ && canceled_()) {
            archer->fireConnectCanceled(std::move(event));
        } else {
            archer->fireConnectFailed(std::move(event));
        }
        throw;
    } catch (...) {
        // Whatever else ends the attempt (a closed dispatch) ends the watch too.
        archer->setDone();
        throw;
    }
}

}  // namespace kelvra
