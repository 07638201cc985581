// The header extractor's wait: it ends with the headers a connection hands
// over, or with an error for every way the download can end before that; an
// interrupted wait can be waited again.

#include "kelvrautil/KelvraHeaderExtractor.h"

#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/event/ConnectAdapter.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "platform/Exception.h"
#include "platform/Thread.h"
#include "support/TestOrigin.h"
#include "util/NameableTimer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using kelvrautil::KelvraHeaderExtractor;

namespace {

// Takes the headers of the first connection when `take` is set; ignores
// every connection otherwise.
class TestExtractor : public KelvraHeaderExtractor {
public:
    TestExtractor(std::shared_ptr<kelvra::KelvraClient> client, bool take)
        : KelvraHeaderExtractor(std::move(client)), take_(take) {}

protected:
    std::shared_ptr<kelvra::event::ConnectListener> getConnectListener() override {
        struct Listener : kelvra::event::ConnectAdapter {
            // A weak pointer, so the listener does not keep the extractor alive. A connection
            // reported after the extractor is gone finds a null pointer and is ignored.
            std::weak_ptr<KelvraHeaderExtractor> e;
            bool take = false;
            void connected(const kelvra::event::ConnectEvent& ev) override {
                auto x = e.lock();
                if (x && take && ev.getHeaders()) x->setHeaders(*ev.getHeaders());
            }
        };
        auto l = std::make_shared<Listener>();
        // Needs an extractor already owned by a shared_ptr; otherwise the pointer is empty and
        // headers are silently dropped. This is why the tests build it through create and not with
        // the constructor.
        l->e = weak_from_this();
        l->take = take_;
        return l;
    }

private:
    bool take_;
};

// How a wait ended, in a form that can be compared after the exception is gone. The flag
// interruptedIo sets an interrupted wait apart from a failed download.
struct Failure {
    std::string what;
    std::exception_ptr cause;
    bool interruptedIo = false;
};

// Handlers are tried in order, so the interrupted type stands before the general ones, which would
// otherwise take it and lose the flag. A wait that returns headers gives "no failure".
Failure failureOf(KelvraHeaderExtractor& e) {
    try {
        e.waitForHeaders();
    } catch (const platform::InterruptedIOException& x) {
        return {x.what(), x.getCause(), true};
    } catch (const platform::Throwable& x) {
        return {x.what(), x.getCause()};
    } catch (const std::exception& x) {
        return {x.what(), nullptr};
    }
    return {"no failure", nullptr};
}

// Prepares a client but does not start it, which leaves room to attach the extractor before the
// first connection is made. Its caller has to close it.
std::shared_ptr<kelvra::KelvraClient> clientFor(const std::string& url, int64_t size) {
    auto client = kelvra::KelvraClient::getInstance();
    client->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(platform::URL(url), size));
    client->setContentVerifier(std::make_shared<kelvra::verifier::NopVerifier>(size));
    client->addSource(platform::URL(url));
    return client;
}

TEST(KelvraHeaderExtractorTest, ReturnsTheHeadersOfTheConnectionThatCountsAndKeepsThem) {
    testsupport::TestOrigin origin;
    origin.putContent("/f", std::string(5000, 'x'));
    auto client = clientFor(origin.url("/f"), 5000);
    // Created before the download starts; a listener added later could miss the only connection.
    auto e = KelvraHeaderExtractor::create<TestExtractor>(client, true);
    client->downloadOnDemand();
    // Both ends count, so this asks for all 5000 bytes. It is still a range request, hence the 206
    // expected below.
    client->schedule(util::Range(int64_t{0}, int64_t{4999}));
    const net::EndToEndHeaders first = e->waitForHeaders();
    EXPECT_EQ(first.getResponseCode(), 206);
    // A second wait answers at once, without listening again.
    EXPECT_EQ(e->waitForHeaders().getResponseCode(), 206);
    ASSERT_TRUE(e->getHeaders());
    client->close();
}

TEST(KelvraHeaderExtractorTest, ADownloadThatCompletesWithoutAConnectionThatCountsEndsTheWait) {
    testsupport::TestOrigin origin;
    origin.putContent("/f", std::string(5000, 'x'));
    auto client = clientFor(origin.url("/f"), 5000);
    // With take false the listener sees the connection and hands nothing over. The message speaks
    // of never connecting although the origin did answer: only a connection whose headers were set
    // counts.
    auto e = KelvraHeaderExtractor::create<TestExtractor>(client, false);
    client->downloadOnDemand();
    client->schedule(util::Range(int64_t{0}, int64_t{4999}));
    const Failure f = failureOf(*e);
    EXPECT_EQ(f.what, "Download completed without ever connecting to a source.");
    // The error is kept for later waits.
    EXPECT_EQ(failureOf(*e).what, f.what);
    client->close();
}

TEST(KelvraHeaderExtractorTest, FailedAndCanceledDownloadsEndTheWaitWithTheirCause) {
    struct Case {
        bool failed;
        bool withError;
        std::string expected;
    };
    // When the event carries an error, its type and text become the message, and failed and
    // canceled read alike. Without one, a general text tells the two apart.
    const Case cases[] = {
        {true, true, "IOException: origin gone"},
        {true, false, "download failed"},
        {false, true, "IOException: origin gone"},
        {false, false, "download canceled"},
    };
    for (const Case& c : cases) {
        // No source is added and nothing is downloaded; the end event is fired by hand on the
        // client's own dispatch.
        auto client = kelvra::KelvraClient::getInstance();
        auto e = KelvraHeaderExtractor::create<TestExtractor>(client, true);
        const std::exception_ptr error =
            c.withError ? std::make_exception_ptr(platform::IOException("origin gone")) : nullptr;
        auto ev = std::make_shared<kelvra::event::DownloadEvent>(client, std::nullopt, nullptr, error);
        if (c.failed)
            client->getClientDispatch()->fireDownloadFailed(ev);
        else
            client->getClientDispatch()->fireDownloadCanceled(ev);
        const Failure f = failureOf(*e);
        EXPECT_EQ(f.what, c.expected) << c.failed << c.withError;
        // Equal pointers mean the very same exception object, not one with the same text. Without
        // an error both are null, so this also checks that no cause is invented.
        EXPECT_EQ(f.cause == error, true) << c.failed << c.withError;
        client->close();
    }
}

TEST(KelvraHeaderExtractorTest, HeadersWinOverALaterErrorAndAClosedClientEndsTheWait) {
    {
        auto client = kelvra::KelvraClient::getInstance();
        auto e = KelvraHeaderExtractor::create<TestExtractor>(client, true);
        // Headers and error are set directly, in this order, without a download. The error arrives
        // second and must not replace the headers.
        e->setHeaders(net::EndToEndHeaders(200, std::string("OK"), std::string("GET")));
        e->setException(std::make_exception_ptr(platform::IOException("late")));
        EXPECT_EQ(e->waitForHeaders().getResponseCode(), 200);
        client->close();
    }
    {
        // A client whose borrowed dispatch was shut down first: no end event
        // ever reaches the listener, and without the check on the client the
        // wait would never end.
        auto clientDispatch = std::make_shared<kelvra::KelvraDispatch>();
        auto internalDispatch = std::make_shared<kelvra::KelvraDispatch>();
        auto timer = std::make_shared<util::NameableTimer>("extractor test timer", true);
        auto client = kelvra::KelvraClient::create(clientDispatch, internalDispatch, timer);
        auto e = KelvraHeaderExtractor::create<TestExtractor>(client, true);
        // The extractor looks at the client from time to time while it waits; 5 ms keeps the test
        // short.
        e->setCloseCheckMillis(5);
        // The order matters: with the dispatch closed before the client, the client's end cannot
        // be announced through it, and only the periodic check is left to end the wait.
        clientDispatch->close();
        try {
            client->close();
        } catch (const std::exception&) {
            // Whatever the client makes of its dead dispatch, it is closed.
        }
        ASSERT_TRUE(client->isClosed());
        EXPECT_EQ(failureOf(*e).what, "Download closed without ever connecting to a source.");
        // Both dispatches and the timer were created here and lent to the client, so the test
        // shuts down the remaining two itself.
        internalDispatch->close();
        timer->cancel();
    }
    {
        // A client closed before it started ends the wait as well.
        auto client = kelvra::KelvraClient::getInstance();
        auto e = KelvraHeaderExtractor::create<TestExtractor>(client, true);
        e->setCloseCheckMillis(5);
        client->close();
        // Only the end of the wait is required here; its message is left open.
        EXPECT_NE(failureOf(*e).what, "no failure");
    }
}

TEST(KelvraHeaderExtractorTest, AnInterruptedWaitEndsAloneAndTheNextWaitGetsTheHeaders) {
    testsupport::TestOrigin origin;
    origin.putContent("/f", std::string(5000, 'x'));
    auto client = clientFor(origin.url("/f"), 5000);
    auto e = KelvraHeaderExtractor::create<TestExtractor>(client, true);
    // Interrupted before anything could answer: the download has not started.
    platform::ThreadState::current()->interrupt();
    // The interrupt is already pending when the wait begins, so it ends at once with the
    // interrupted type.
    const Failure interrupted = failureOf(*e);
    EXPECT_TRUE(interrupted.interruptedIo) << interrupted.what;
    // The flag has been used up by the failed wait. Were it still set, the second wait below would
    // be interrupted as well.
    EXPECT_FALSE(platform::ThreadState::current()->isInterrupted());
    // The listeners are still there: the connection's headers reach the
    // next wait.
    client->downloadOnDemand();
    client->schedule(util::Range(int64_t{0}, int64_t{4999}));
    // An exception is turned into a recorded failure, so that the client is still closed
    // afterwards.
    try {
        EXPECT_EQ(e->waitForHeaders().getResponseCode(), 206);
    } catch (const std::exception& x) {
        ADD_FAILURE() << x.what();
    }
    client->close();
}

TEST(KelvraHeaderExtractorTest, ANullClientIsRefused) {
    try {
        // The refusal comes from creating the extractor, before any wait, with a fixed message
        // that names the missing client.
        KelvraHeaderExtractor::create<TestExtractor>(nullptr, true);
        FAIL();
    } catch (const platform::NullPointerException& e) {
        EXPECT_STREQ(e.what(), "Detected null KelvraClient");
    }
}

}  // namespace
