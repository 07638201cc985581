// The engine's event records (construction, defaults, text forms, ownership
// of sources and range sets), the listener tables that bind every operation
// name, and the adapters.

#include "EventTestSupport.h"
#include "kelvra/event/ConnectAdapter.h"
#include "kelvra/event/ConnectEvent.h"
#include "kelvra/event/DownloadAdapter.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/event/MetadataDiscoveryEvent.h"
#include "kelvra/event/PropertyChangeEvent.h"
#include "kelvra/event/ScheduleEvent.h"
#include "kelvra/event/SnarfEvent.h"
#include "kelvra/event/VerificationAdapter.h"
#include "kelvra/event/VerificationEvent.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/URL.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace kelvra::event;
using eventtest::AnySource;
using eventtest::Recorder;
using eventtest::SnarfOnlySource;
using platform::URL;
using util::Range;
using util::RangeSet;

// Wraps the exception without throwing it. Copies of the returned pointer refer to the same
// exception object, which is what lets the tests compare errors with plain equality.
std::exception_ptr ioError(const std::string& message) {
    return std::make_exception_ptr(platform::IOException(message));
}

// Builds a new object on each call, so two results are equal in text but not as pointers. Tests
// that compare pointers keep one result and reuse it.
std::shared_ptr<const net::EndToEndHeaders> headers206() {
    auto h = std::make_shared<net::EndToEndHeaders>(206, std::optional<std::string>("Partial Content"),
                                                    std::optional<std::string>("GET"));
    h->addHeader("Content-Range", "bytes 0-99/1000");
    return h;
}

// At namespace scope so that the lambdas with empty capture lists can use it. The tests only
// store, compare and print it; none opens a connection.
const URL url("http://127.0.0.1:8001/file.bin");

// Turns a constructor's refusal into text that can be compared. Only IllegalArgumentException is
// caught; any other type escapes and fails the test, so a refusal of the wrong kind is not
// mistaken for the right one.
template <class F>
std::string failureOf(F&& make) {
    try {
        make();
    } catch (const platform::IllegalArgumentException& e) {
        return e.getMessage();
    }
    // A marker no expected message equals, so a constructor that accepts its arguments shows up as
    // a readable mismatch.
    return "<no failure>";
}

// Goes through the constructor forms one by one, since each overload could miss the check by
// itself. The other arguments are valid, which leaves the null source as the only reason to
// refuse.
TEST(EventsTest, EveryEventRefusesAMissingSource) {
    // The label is printed on failure, because the message is the same for all entries and would
    // not tell which constructor went wrong.
    const std::vector<std::pair<const char*, std::function<void()>>> makers = {
        {"DownloadEvent", [] { DownloadEvent(nullptr, url, nullptr); }},
        {"DownloadEvent range", [] { DownloadEvent(nullptr, url, nullptr, Range(0, 9), std::nullopt); }},
        {"DownloadEvent error", [] { DownloadEvent(nullptr, url, nullptr, ioError("x")); }},
        {"SnarfEvent", [] { SnarfEvent(nullptr, url, nullptr); }},
        {"SnarfEvent range", [] { SnarfEvent(nullptr, url, nullptr, Range(0, 9), std::nullopt); }},
        {"SnarfEvent error", [] { SnarfEvent(nullptr, url, nullptr, ioError("x"), true); }},
        {"ConnectEvent", [] { ConnectEvent(nullptr, url); }},
        {"ConnectEvent error", [] { ConnectEvent(nullptr, url, nullptr, ioError("x")); }},
        {"ConnectEvent time", [] { ConnectEvent(nullptr, url, nullptr, int64_t{5}); }},
        {"VerificationEvent", [] { VerificationEvent(nullptr); }},
        {"VerificationEvent range", [] { VerificationEvent(nullptr, Range(0, 9)); }},
        {"VerificationEvent error", [] { VerificationEvent(nullptr, ioError("x")); }},
        {"ScheduleEvent", [] { ScheduleEvent(nullptr, RangeSet()); }},
        {"MetadataDiscoveryEvent", [] { MetadataDiscoveryEvent(nullptr); }},
        {"MetadataDiscoveryEvent size", [] { MetadataDiscoveryEvent(nullptr, 10); }},
        {"PropertyChangeEvent", [] { PropertyChangeEvent(nullptr, "state", 0, 1); }},
    };
    for (const auto& [name, make] : makers) EXPECT_EQ(failureOf(make), "null source") << name;
}

// The constructor's parameter accepts any snarf source, so this requirement can only be checked at
// run time. The source here is not null, which separates this refusal from the null check.
TEST(EventsTest, ASnarfSourceMustAlsoBeADownloadSource) {
    auto source = std::make_shared<SnarfOnlySource>();
    EXPECT_EQ(failureOf([&] { SnarfEvent(source, url, nullptr); }), "source is not a DownloadSource: SnarfOnly");
}

// Overloads are told apart by the type of their last arguments, so each one is checked both for
// the field it sets and for those it must leave at their defaults.
TEST(EventsTest, ConstructorsFillTheirFieldsAndDefaultTheRest) {
    auto source = std::make_shared<AnySource>("S");
    auto headers = headers206();
    auto error = ioError("boom");

    // The shortest form shows the defaults: -1 for a connect time that was not measured, and null
    // for headers and error.
    ConnectEvent bare(source, url);
    EXPECT_EQ(bare.getConnectTime(), -1);
    EXPECT_EQ(bare.getHeaders(), nullptr);
    EXPECT_EQ(bare.getException(), nullptr);
    EXPECT_EQ(bare.getURL(), url);
    ConnectEvent failed(source, url, headers, error);
    // The overload that takes an error carries no time, so the default of -1 has to survive.
    EXPECT_EQ(failed.getConnectTime(), -1);
    EXPECT_EQ(failed.getException(), error);
    // The braces fix the argument's type as a 64-bit integer, so it selects the overload with a
    // time and not the one with an error.
    ConnectEvent timed(source, url, headers, int64_t{250});
    EXPECT_EQ(timed.getConnectTime(), 250);
    EXPECT_EQ(timed.getHeaders(), headers);
    EXPECT_EQ(timed.getException(), nullptr);

    DownloadEvent ranged(source, url, headers, Range(0, 99), Range(0, 999));
    EXPECT_EQ(ranged.getRange(), Range(0, 99));
    EXPECT_EQ(ranged.getContentRange(), Range(0, 999));
    EXPECT_EQ(ranged.getException(), nullptr);
    // An event may have no URL at all. That is an empty optional, not an empty URL, and the range
    // stays empty too because this form takes only an error.
    DownloadEvent broken(source, std::nullopt, nullptr, error);
    EXPECT_FALSE(broken.getURL().has_value());
    EXPECT_FALSE(broken.getRange().has_value());
    EXPECT_EQ(broken.getException(), error);

    // Only the form with an error takes the fatal flag; the forms without one must report false.
    // The last two lines pass both values, to show that the flag is stored and not derived from
    // the presence of an error.
    EXPECT_FALSE(SnarfEvent(source, url, headers).isFatal());
    EXPECT_FALSE(SnarfEvent(source, url, headers, Range(0, 9), std::nullopt).isFatal());
    EXPECT_TRUE(SnarfEvent(source, url, headers, error, true).isFatal());
    EXPECT_FALSE(SnarfEvent(source, url, headers, error, false).isFatal());

    // An unknown file size is reported as -1, which keeps it distinct from a real size of 0.
    EXPECT_EQ(MetadataDiscoveryEvent(source).getFileSize(), -1);
    EXPECT_EQ(MetadataDiscoveryEvent(source, 12345).getFileSize(), 12345);

    EXPECT_EQ(VerificationEvent(source, Range(5, 6)).getRange(), Range(5, 6));
    EXPECT_EQ(VerificationEvent(source, error).getException(), error);
    EXPECT_FALSE(VerificationEvent(source).getRange().has_value());
}

// Pins the exact strings, which differ between the types: the download form leaves out the URL
// while the connect form prints it, and the snarf form nests the whole download text inside its
// own.
TEST(EventsTest, TextForms) {
    auto s = std::make_shared<AnySource>("S");
    auto error = ioError("boom");
    // Taken from a separate headers object, so the comparison holds only because the text depends
    // on the contents and not on which object it is.
    const std::string h = headers206()->toString();
    struct Case {
        // Held through the base type, so the call in the loop has to reach the concrete event's
        // own text form.
        std::shared_ptr<util::EventObject> event;
        std::string text;
    };
    // Edge cases are mixed in: the one-byte range 7 to 7 prints as "7", an empty range set prints
    // nothing after "rs=", and an empty std::any prints as null. The metadata event is built with
    // size 10, yet its text shows only the source.
    const Case cases[] = {
        {std::make_shared<DownloadEvent>(s, url, nullptr),
         "DownloadEvent[source=S,headers=null,range=null,contentRange=null,error=null]"},
        {std::make_shared<DownloadEvent>(s, url, headers206(), Range(0, 99), Range(0, 999)),
         "DownloadEvent[source=S,headers=" + h + ",range=0-99,contentRange=0-999,error=null]"},
        {std::make_shared<DownloadEvent>(s, url, nullptr, error),
         "DownloadEvent[source=S,headers=null,range=null,contentRange=null,error=IOException: boom]"},
        {std::make_shared<SnarfEvent>(s, url, nullptr, Range(7, 7), std::nullopt),
         "SnarfEvent[super=DownloadEvent[source=S,headers=null,range=7,contentRange=null,error=null],fatal=false]"},
        {std::make_shared<SnarfEvent>(s, url, nullptr, error, true),
         "SnarfEvent[super=DownloadEvent[source=S,headers=null,range=null,contentRange=null,"
         "error=IOException: boom],fatal=true]"},
        {std::make_shared<ConnectEvent>(s, url),
         "ConnectEvent[source=S,url=http://127.0.0.1:8001/file.bin,headers=null,connectTime=-1,error=null]"},
        {std::make_shared<ConnectEvent>(s, std::nullopt, headers206(), int64_t{42}),
         "ConnectEvent[source=S,url=null,headers=" + h + ",connectTime=42,error=null]"},
        {std::make_shared<VerificationEvent>(s, Range(0, 9)), "VerificationEvent[source=S,range=0-9,error=null]"},
        {std::make_shared<VerificationEvent>(s, error),
         "VerificationEvent[source=S,range=null,error=IOException: boom]"},
        {std::make_shared<ScheduleEvent>(s, RangeSet::parse("0-9,20-29")), "ScheduleEvent[source=S,rs=0-9,20-29]"},
        {std::make_shared<ScheduleEvent>(s, RangeSet()), "ScheduleEvent[source=S,rs=]"},
        {std::make_shared<MetadataDiscoveryEvent>(s, 10), "kelvra::event::MetadataDiscoveryEvent[source=S]"},
        {std::make_shared<PropertyChangeEvent>(s, "state", int32_t{0}, int32_t{6}),
         "kelvra::event::PropertyChangeEvent[propertyName=state; oldValue=0; newValue=6; source=S]"},
        {std::make_shared<PropertyChangeEvent>(s, "name", std::any(), std::string("x")),
         "kelvra::event::PropertyChangeEvent[propertyName=name; oldValue=null; newValue=x; source=S]"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.event->toString(), c.text);
}

// The scheduler's set may go on changing after an event is sent, so the event must not share it.
TEST(EventsTest, AnEventKeepsItsOwnCopyOfTheRangeSet) {
    auto source = std::make_shared<AnySource>("S");
    RangeSet flow = RangeSet::parse("0-99");
    ScheduleEvent event(source, flow);
    // After these two calls the caller's set holds 50-99 and 200-299. An event that shared it
    // would print those instead of 0-99; adding and removing together cover changes in both
    // directions.
    flow.add(Range(200, 299));
    flow.remove(Range(0, 49));
    EXPECT_EQ(event.getRangeSet().toString(), "0-99");
}

// Covers two promises: an event shares ownership of its source, and its key is the address of the
// whole object rather than that of one of its bases.
TEST(EventsTest, AnEventKeepsItsSourceAliveAndNamesItByIdentity) {
    auto source = std::make_shared<AnySource>("S");
    // Observes the source without owning it, so it can tell when the last owner has let go.
    std::weak_ptr<AnySource> watch = source;
    // The casts name one path to EventSource, by way of DownloadSource. With several bases, a base
    // part can lie at another address than the object, so equality with source.get() shows that
    // identity() makes up for that.
    const void* identity = static_cast<const EventSource&>(static_cast<const DownloadSource&>(*source)).identity();
    EXPECT_EQ(identity, static_cast<const void*>(source.get()));

    auto snarf = std::make_shared<SnarfEvent>(source, url, nullptr);
    auto connect = std::make_shared<ConnectEvent>(source, url);
    auto schedule = std::make_shared<ScheduleEvent>(source, RangeSet());
    // From here only the events can keep the source alive.
    source.reset();
    // An assertion that stops the test, because the lines below call through the source and would
    // use a dead object if it had expired.
    ASSERT_FALSE(watch.expired());

    // Whichever marker the source came in as, the event's key is the object.
    for (const util::EventObject* e : std::vector<const util::EventObject*>{snarf.get(), connect.get(), schedule.get()})
        EXPECT_EQ(e->getSource(), identity);
    // On the concrete event type getSource() gives the source itself, whereas through the
    // EventObject base in the loop above it gives the key that is compared with the address.
    EXPECT_EQ(snarf->getSource()->toString(), "S");
    // Reaches EventSource through the snarf marker this time and must end at the same key as the
    // path through DownloadSource.
    EXPECT_EQ(static_cast<EventSource*>(snarf->getSnarfSource().get())->identity(), identity);

    // All three owners have to go before the expiry check below; one left over would keep the
    // source alive, and so would a reference leaked by an event.
    snarf.reset();
    connect.reset();
    schedule.reset();
    EXPECT_TRUE(watch.expired());
}

// ---- listener tables ----

// Every name of L::EVENTS has an entry in L's table that accepts the event and
// calls the operation of exactly that name, and the table holds nothing else.
template <class L>
void checkTable(const util::EventObject& sample) {
    // Adds the listener's class name to each failure, since this one body runs for seven listener
    // types.
    SCOPED_TRACE(util::ListenerMethodTable::className(typeid(L)));
    const auto& table = L::listenerMethods();
    Recorder recorder;
    // Converted to L* before the type is erased to void* below. Recorder has several bases, and
    // the part for L may lie at another address than the Recorder; passing the Recorder's own
    // address could make the entry call through the wrong base.
    L* asListener = &recorder;
    for (size_t i = 0; i < L::EVENTS.size(); ++i) {
        const std::string& name = L::EVENTS[i];
        // The lookup takes the event as well as the name, so the sample has to be of the type that
        // L's operations accept.
        const util::ListenerMethodTable::Method* method = table.find(name, sample);
        // Must stop here on null, as the next line calls through the pointer. The assertion leaves
        // only this function, so the remaining listener types are still checked.
        ASSERT_NE(method, nullptr) << name;
        method->call(static_cast<void*>(asListener), sample);
        // A count of exactly i + 1 shows that the entry made one call, neither none nor two, and
        // it also guarantees that back() below has an element to read.
        ASSERT_EQ(recorder.operations().size(), i + 1) << name;
        EXPECT_EQ(recorder.operations().back(), name);
    }
    // The loop above proves that no name lacks an entry. The equal count and the reverse search
    // below rule out entries under names that are not in EVENTS.
    EXPECT_EQ(table.methods().size(), L::EVENTS.size());
    for (const auto& m : table.methods())
        EXPECT_NE(std::find(L::EVENTS.begin(), L::EVENTS.end(), m.name), L::EVENTS.end()) << m.name;
}

// Each listener type is paired with its own event type. The shortest constructors are enough,
// since the tables bind names and event types, not contents.
TEST(EventsTest, EveryListenerTableBindsEachOfItsEventNames) {
    auto s = std::make_shared<AnySource>("S");
    checkTable<DownloadListener>(DownloadEvent(s, url, nullptr));
    checkTable<ConnectListener>(ConnectEvent(s, url));
    checkTable<SnarfListener>(SnarfEvent(s, url, nullptr));
    checkTable<ScheduleListener>(ScheduleEvent(s, RangeSet()));
    checkTable<VerificationListener>(VerificationEvent(s));
    checkTable<MetadataDiscoveryListener>(MetadataDiscoveryEvent(s));
    checkTable<PropertyChangeListener>(PropertyChangeEvent(s, "state", 0, 1));
}

// The table check takes its names from EVENTS, so an operation absent from both EVENTS and the
// table would pass there. These literal lists catch that, along with a change of order.
TEST(EventsTest, EventNamesAreTheListenersOperationsInOrder) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(DownloadListener::EVENTS,
              (Names{"bytesReceived", "downloadCompleted", "downloadFailed", "downloadCanceled", "downloadStalled"}));
    EXPECT_EQ(ConnectListener::EVENTS, (Names{"connected", "connectFailed", "connectCanceled", "connectStalled"}));
    EXPECT_EQ(SnarfListener::EVENTS,
              (Names{"bytesSnarfed", "snarfCompleted", "snarfFailed", "snarfCanceled", "snarfStalled"}));
    EXPECT_EQ(ScheduleListener::EVENTS, (Names{"flowScheduled", "goalChanged", "goalMet"}));
    EXPECT_EQ(VerificationListener::EVENTS,
              (Names{"bytesVerified", "bytesCorrupted", "verificationCompleted", "verificationFailed",
                     "verificationCanceled", "verificationStalled"}));
    EXPECT_EQ(MetadataDiscoveryListener::EVENTS, (Names{"fileSizeDiscovered", "verificationMetadataMatchesAuthority"}));
    EXPECT_EQ(PropertyChangeListener::EVENTS, (Names{"propertyChange"}));
}

// ---- adapters ----

static_assert(!std::is_constructible_v<DownloadAdapter>, "only ever extended");
// The trait asks whether outside code can create the type without arguments, so a protected
// constructor or a remaining pure virtual method makes it false.
static_assert(!std::is_constructible_v<ConnectAdapter>, "only ever extended");
// This adapter differs from the other two in that it can be created as it is, and the test below
// relies on that.
static_assert(std::is_constructible_v<VerificationAdapter>);

// Sends each operation through the listener tables, so the adapters are reached the same way as
// other listeners, by name and erased pointer.
TEST(EventsTest, AnAdapterIgnoresEveryOperationNotOverridden) {
    // Overrides one of the five download operations. The counter would stay at 0 if the override
    // were not reached, and go above 1 if another operation were forwarded to it.
    struct OnlyCompleted : DownloadAdapter {
        void downloadCompleted(const DownloadEvent&) override { ++completed; }
        int completed = 0;
    };
    struct OnlyFailed : ConnectAdapter {
        void connectFailed(const ConnectEvent&) override { ++failed; }
        int failed = 0;
    };
    auto s = std::make_shared<AnySource>("S");
    OnlyCompleted download;
    OnlyFailed connect;
    VerificationAdapter verification;
    const DownloadEvent de(s, url, nullptr);
    const ConnectEvent ce(s, url);
    const VerificationEvent ve(s);
    for (const std::string& name : DownloadListener::EVENTS)
        DownloadListener::listenerMethods().find(name, de)->call(static_cast<DownloadListener*>(&download), de);
    for (const std::string& name : ConnectListener::EVENTS)
        ConnectListener::listenerMethods().find(name, ce)->call(static_cast<ConnectListener*>(&connect), ce);
    // Nothing is overridden or counted here; the six calls only have to return without an
    // exception.
    for (const std::string& name : VerificationListener::EVENTS)
        VerificationListener::listenerMethods().find(name, ve)->call(static_cast<VerificationListener*>(&verification),
                                                                     ve);
    // Five download and four connect operations were sent, and exactly one of each may have
    // reached its override.
    EXPECT_EQ(download.completed, 1);
    EXPECT_EQ(connect.failed, 1);
}

}  // namespace
