// Range bookkeeping of one download: flows and their order, the range to fetch
// first, booking pending, received, failed and canceled bytes, the file size
// and the goal, and the events all of it queues.

#include "kelvra/DownloadManager.h"

#include "platform/Exception.h"
#include "platform/Monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using kelvra::DownloadManager;
using util::Range;
using util::RangeSet;

namespace {

// Range text is inclusive at both ends, a closing parenthesis means open-ended and a comma
// separates ranges: "0-99,200-)" is bytes 0 to 99 and everything from 200 on. Empty text gives the
// empty set.
RangeSet set(std::string_view text) { return RangeSet::parse(text); }

// Flows are separated by " | " because a comma already separates the ranges inside one flow. "0-9
// | 20-29" is two flows, "0-9,20-29" a single one with a gap.
std::string join(const std::vector<RangeSet>& sets) {
    std::string text;
    for (const RangeSet& s : sets) text += (text.empty() ? "" : " | ") + s.toString();
    return text;
}

// Records every event as "name payload"; can refuse events as a closed
// dispatch does.
class RecordingSink : public DownloadManager::EventSink {
public:
    void flowScheduled(DownloadManager& source, RangeSet flow) override {
        record(source, "flowScheduled " + flow.toString());
    }
    void goalChanged(DownloadManager& source, RangeSet goal) override {
        record(source, "goalChanged " + goal.toString());
    }
    void goalMet(DownloadManager& source, RangeSet goal) override {
        record(source, "goalMet " + goal.toString());
    }
    void fileSizeDiscovered(DownloadManager& source, int64_t fileSize) override {
        record(source, "fileSizeDiscovered " + std::to_string(fileSize));
    }

    // Empties the list while returning it, so each expectation covers just the events since the
    // previous take.
    std::vector<std::string> take() { return std::exchange(events, {}); }

    // Not owned. The manager needs its sink at construction, so this can be set only afterwards;
    // until then it is null and an event would fail the check in record.
    DownloadManager* expectedSource = nullptr;
    bool closed = false;
    std::vector<std::string> events;

private:
    // Runs on the thread that raised the event. It demands that the manager still holds its own
    // lock at that moment, which keeps the order of events in step with the order of state
    // changes. Both checks come before the refusal, so refused events are checked too.
    void record(DownloadManager& source, std::string event) {
        EXPECT_EQ(&source, expectedSource) << event;
        EXPECT_TRUE(source.getLock().isHeldByCurrentThread()) << event;
        if (closed) throw platform::IllegalStateException("Dispatch already shut down");
        events.push_back(std::move(event));
    }
};

using Events = std::vector<std::string>;

class DownloadManagerTest : public ::testing::Test {
protected:
    DownloadManagerTest() : sink(std::make_shared<RecordingSink>()), dm(sink) {
        sink->expectedSource = &dm;
    }

    // The order in this text is the one scheduledSnapshot returns, smallest flow first once the
    // list has been sorted. Booking shrinks flows without sorting, so the order can lag behind the
    // sizes.
    std::string flows() { return join(dm.scheduledSnapshot()); }

    // Schedules each flow and forgets the events.
    void givenFlows(std::initializer_list<const char*> texts) {
        for (const char* text : texts) dm.schedule(set(text));
        // This also drops what happened before the call. A test that sets a goal first and then
        // calls givenFlows will not see that goalChanged event any more.
        sink->take();
    }

    // E comes first so that callers name the exception and the compiler deduces the action. An
    // exception of an unrelated type is not caught here and fails the test by itself. When nothing
    // is thrown, the returned marker also makes the caller's comparison fail.
    template <typename E, typename F>
    std::string failureOf(F&& action) {
        try {
            action();
        } catch (const E& e) {
            return e.getMessage();
        }
        ADD_FAILURE() << "expected a failure";
        return "<no failure>";
    }

    // Text of an assertion failure without the report prefix.
    template <typename F>
    std::string assertionOf(F&& action) {
        std::string message = failureOf<platform::IllegalStateException>(action);
        EXPECT_TRUE(message.starts_with("Assertion Failed!")) << message;
        // Cuts right behind the first " -", so "Assertion Failed! -Some bytes" becomes "Some
        // bytes". Ranges such as 0-49 do not match, as no blank precedes their dash.
        size_t dash = message.find(" -");
        return dash == std::string::npos ? message : message.substr(dash + 2);
    }

    // Must stay declared before dm: members are built in declaration order, and dm takes this sink
    // in its constructor.
    std::shared_ptr<RecordingSink> sink;
    DownloadManager dm;
};

}  // namespace

// ---- schedule and the order of flows ----

TEST_F(DownloadManagerTest, ScheduleKeepsOnlyBytesNotPendingReceivedOrBeyondTheEnd) {
    // pending and received describe bytes booked before the flow under test is scheduled; a
    // fileSize of -1 leaves the size unknown.
    struct Case {
        const char* pending;
        const char* received;
        int64_t fileSize;
        const char* flow;
        const char* flows;  // after the schedule
    };
    // In the third row 0-9 is received and 20-29 pending, so of 0-99 there remain 10-19 and 30-99.
    // With a size of 100 the last byte is 99, which turns the open flow from 50 into 50-99 and
    // leaves nothing of 100-199.
    const Case cases[] = {
        {"", "", -1, "0-99", "0-99"},
        {"", "0-49", -1, "0-99", "50-99"},
        {"20-29", "0-9", -1, "0-99", "10-19,30-99"},
        {"", "0-99", -1, "0-99", ""},
        {"", "", 100, "50-)", "50-99"},
        {"", "", 100, "100-199", ""},
        {"", "", -1, "50-)", "50-)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flow);
        // A fresh manager for each row, since booked bytes would otherwise clip the flows of the
        // rows that follow.
        auto caseSink = std::make_shared<RecordingSink>();
        DownloadManager m(caseSink);
        caseSink->expectedSource = &m;
        // The goal has to come before the size: setFileSize without a goal throws.
        m.setGoal(set("0-)"));
        if (c.fileSize != -1) m.setFileSize(c.fileSize);
        if (*c.received != 0) {
            // The order is forced by the manager: bytes can be made pending only after a flow
            // holds them, and received only after they are pending.
            m.schedule(set(c.received));
            m.pending(set(c.received));
            m.received(set(c.received));
        }
        if (*c.pending != 0) {
            m.schedule(set(c.pending));
            m.pending(set(c.pending));
        }
        caseSink->take();

        m.schedule(set(c.flow));
        // The event carries the flow as given, before clipping.
        EXPECT_EQ(caseSink->take(), Events{std::string("flowScheduled ") + c.flow});
        EXPECT_EQ(join(m.scheduledSnapshot()), c.flows);
        EXPECT_EQ(m.hasAvailableFlows(), *c.flows != 0);
    }
}

// The refusal comes before any change, so there is neither an event nor a flow that holds no
// bytes.
TEST_F(DownloadManagerTest, EmptyFlowsAreRefused) {
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { dm.schedule(RangeSet()); }),
              "Scheduled flows can't be empty.");
    EXPECT_TRUE(sink->take().empty());
    EXPECT_FALSE(dm.hasAvailableFlows());
    EXPECT_FALSE(dm.getHighestPriorityRange().has_value());
}

TEST_F(DownloadManagerTest, FlowsAreOrderedBySizeStablyAndEqualNeighboursCollapse) {
    struct Case {
        std::vector<const char*> added;
        const char* sorted;
    };
    // Sizes count bytes, so 500-509 with 10 goes before 0-99 with 100, and open-ended flows go
    // last. 0-) and 10-) count as equal and keep the order they were added in. In the fourth row
    // sorting brings the two 0-9 flows together, where they collapse into one.
    const Case cases[] = {
        {{"0-99", "1000-)", "500-509"}, "500-509 | 0-99 | 1000-)"},
        {{"20-29", "0-9"}, "20-29 | 0-9"},
        {{"0-)", "10-)", "0-9"}, "0-9 | 0-) | 10-)"},
        {{"0-9", "0-99", "0-9"}, "0-9 | 0-99"},
        // Only neighbours are compared: an equal flow behind another of the same size stays.
        {{"0-9", "20-29", "0-9"}, "0-9 | 20-29 | 0-9"},
    };
    for (const Case& c : cases) {
        auto caseSink = std::make_shared<RecordingSink>();
        DownloadManager m(caseSink);
        caseSink->expectedSource = &m;
        for (const char* flow : c.added) m.schedule(set(flow));
        EXPECT_EQ(join(m.scheduledSnapshot()), c.sorted);
    }
}

TEST_F(DownloadManagerTest, ScheduleMarksTheListChangedEvenWhenItAddsNothing) {
    // Both flows hold 20 bytes and share 0-9. Once 50-59 and 60-69 are taken out, each is left
    // with exactly 0-9.
    givenFlows({"0-9,50-59", "0-9,60-69"});
    EXPECT_EQ(flows(), "0-9,50-59 | 0-9,60-69");
    // Booking leaves two equal flows; booking alone does not re-sort.
    dm.pending(set("50-59"));
    dm.pending(set("60-69"));
    EXPECT_EQ(flows(), "0-9 | 0-9");

    dm.received(set("50-59"));
    dm.schedule(set("50-59"));  // wholly received: nothing is added
    // Scheduling flagged the list as changed although it added no flow. The next reading therefore
    // sorts again, finds the two equal neighbours and keeps one.
    EXPECT_EQ(flows(), "0-9");
}

TEST_F(DownloadManagerTest, SnapshotAndGettersAreCopies) {
    RangeSet goal = set("0-999");
    dm.setGoal(goal);
    // Changes the caller's set after it was handed over. The manager must hold a copy of its own,
    // or the goal would grow to include 2000-2999 without a goalChanged event.
    goal.add(2000, 2999);
    givenFlows({"0-99"});

    std::vector<RangeSet> snapshot = dm.scheduledSnapshot();
    // The returned objects are altered on purpose. If a getter handed out shared state, a caller
    // could change the bookkeeping without holding the lock, and the checks below would show it.
    snapshot[0].clear();
    std::optional<RangeSet> got = dm.getGoal();
    got->clear();
    RangeSet pending = dm.getPending();
    pending.add(5);

    EXPECT_EQ(dm.getGoal()->toString(), "0-999");
    EXPECT_EQ(flows(), "0-99");
    EXPECT_TRUE(dm.getPending().isEmpty());
}

// ---- the range to fetch first ----

TEST_F(DownloadManagerTest, HighestPriorityRangeExtendsThroughContiguousLargerFlows) {
    struct Case {
        std::vector<const char*> flows;  // in the order added
        const char* expected;            // nullptr: none
    };
    // The result starts as the first range of the smallest flow. A larger flow extends it when its
    // first range starts inside the result and ends behind it: 100-199 followed by 150-299 gives
    // 100-299. A start at 200 is already outside 100-199, and a start at 50 lies before it. A flow
    // with gaps can still lend its first range, but nothing behind it is considered.
    const Case cases[] = {
        {{}, nullptr},
        {{"100-199", "100-999", "100-)"}, "100-)"},
        {{"100-199", "100-999", "0-)"}, "100-999"},
        {{"100-199", "150-299"}, "100-299"},
        {{"100-199", "200-299"}, "100-199"},  // touching is not enough
        {{"100-199", "50-500"}, "100-199"},   // starts before
        {{"0-9,20-29", "0-99"}, "0-9"},       // the first flow is not contiguous
        {{"100-199", "100-150,300-500"}, "100-199"},  // ends inside the result
        // The chain stops behind the first flow that is not contiguous.
        {{"100-199", "150-299,400-499", "100-2000"}, "100-299"},
        {{"0-)", "5-)"}, "0-)"},
        {{"500-599"}, "500-599"},
    };
    for (const Case& c : cases) {
        auto caseSink = std::make_shared<RecordingSink>();
        DownloadManager m(caseSink);
        caseSink->expectedSource = &m;
        for (const char* flow : c.flows) m.schedule(set(flow));
        std::optional<Range> hp = m.getHighestPriorityRange();
        SCOPED_TRACE(join(m.scheduledSnapshot()));
        if (c.expected == nullptr) {
            EXPECT_FALSE(hp.has_value());
        } else {
            // Has to stop the test here, because the next line dereferences the optional.
            ASSERT_TRUE(hp.has_value());
            EXPECT_EQ(hp->toString(), c.expected);
        }
    }
}

// ---- pending ----

TEST_F(DownloadManagerTest, PendingTakesTheBytesFromEveryFlow) {
    givenFlows({"0-199", "150-999"});
    dm.pending(set("0-99"));
    EXPECT_EQ(flows(), "100-199 | 150-999");
    // No single flow needs to hold the whole request. 100-199 comes from the first flow and
    // 150-999 from the second; the shared bytes 150-199 leave both flows but are booked once.
    dm.pending(set("100-999"));
    EXPECT_EQ(flows(), "");
    EXPECT_EQ(dm.getPending().toString(), "0-999");
    EXPECT_TRUE(sink->take().empty());
}

TEST_F(DownloadManagerTest, PendingOfBytesNoFlowHeldFails) {
    givenFlows({"50-199"});
    // The flow starts at 50, so 0-49 of the request is reported as unscheduled. The assertion
    // comes after the booking: 50-99 has left the flow and the whole of 0-99 is pending, which the
    // next two checks pin down.
    EXPECT_EQ(assertionOf([&] { dm.pending(set("0-99")); }),
              "Some bytes have not yet been scheduled : 0-49, rs=0-99, dups=null");
    EXPECT_EQ(flows(), "100-199");
    EXPECT_EQ(dm.getPending().toString(), "0-99");
}

TEST_F(DownloadManagerTest, PendingOfBytesAlreadyPendingFails) {
    givenFlows({"0-199"});
    dm.pending(set("0-99"));
    // Bytes 50-99 are in no flow because the first request took them, and this overlap is what
    // gets reported. Here too the sets have changed by the time the call fails: 100-149 has left
    // the flow and pending has grown to 0-149.
    EXPECT_EQ(assertionOf([&] { dm.pending(set("50-149")); }),
              "Some of the bytes had been already made pending");
    EXPECT_EQ(flows(), "150-199");
    EXPECT_EQ(dm.getPending().toString(), "0-149");
}

TEST_F(DownloadManagerTest, PendingWithDuplicatesMustNameExactlyTheUnscheduledBytes) {
    givenFlows({"50-199"});
    RangeSet dups = set("0-39");
    // The second argument lists bytes that may be booked although no flow holds them. The flow
    // covers 50-99, so 0-49 would have to be named; 0-39 falls short. Unlike the failures without
    // duplicates, this one leaves pending untouched, yet the flow has already lost 50-99.
    EXPECT_EQ(assertionOf([&] { dm.pending(set("0-99"), &dups); }),
              "The unsolicited duplicate bytes do not match theoutstanding requirements.  The "
              "'unsolicited' dups must already been scheduled or rescheduled due to cancelation or a "
              "change in pending bytes : requirements=0-49, rs=0-99 dups=0-39");
    EXPECT_EQ(flows(), "100-199");
    EXPECT_TRUE(dm.getPending().isEmpty());

    // This is 0-99 and not 0-49, because the refused call already took 50-99 out of the flow. What
    // the request 0-149 can still find scheduled is 100-149.
    RangeSet exact = set("0-99");
    dm.pending(set("0-149"), &exact);
    EXPECT_EQ(flows(), "150-199");
    EXPECT_EQ(dm.getPending().toString(), "0-149");
}

// Sizes cannot tell overlap once a set is open-ended: disjoint bytes are accepted.
TEST_F(DownloadManagerTest, OpenEndedPendingBesideDisjointBytesIsAccepted) {
    givenFlows({"0-)"});
    dm.pending(set("0-99"));
    dm.pending(set("100-)"));
    EXPECT_EQ(dm.getPending().toString(), "0-)");
    EXPECT_FALSE(dm.hasAvailableFlows());
    // A real overlap is still noticed while the pending set is open-ended: 500-599 lies wholly
    // inside 0-).
    EXPECT_EQ(assertionOf([&] { dm.pending(set("500-599")); }),
              "Some of the bytes had been already made pending");
}

// ---- received, failed, canceled ----

TEST_F(DownloadManagerTest, ReceivedBooksPendingBytesAndMeetsTheGoal) {
    dm.setGoal(set("0-199"));
    givenFlows({"0-199"});
    dm.pending(set("0-199"));
    // Half of the goal raises no event. goalMet comes once, with the call that delivers the last
    // missing bytes.
    dm.received(set("0-99"));
    EXPECT_FALSE(dm.isDownloadComplete());
    EXPECT_TRUE(sink->take().empty());
    dm.received(set("100-199"));
    EXPECT_TRUE(dm.isDownloadComplete());
    EXPECT_TRUE(dm.isReceived(set("0-199")));
    EXPECT_EQ(sink->take(), Events{"goalMet 0-199"});
    EXPECT_TRUE(dm.getPending().isEmpty());
    EXPECT_EQ(dm.getReceived().toString(), "0-199");
}

TEST_F(DownloadManagerTest, ReceivedRefusesOpenEndedAndUnbookedBytes) {
    givenFlows({"0-999"});
    dm.pending(set("0-99"));
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { dm.received(set("0-)")); }),
              "Can't receive infinite bytes : 0-)");
    // 50-99 is pending but 100-149 is not, and one unbooked byte is enough to refuse the whole
    // call. The check runs before any change, so 50-99 stays pending and nothing counts as
    // received.
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { dm.received(set("50-149")); }),
              "The bytes to be received were not previously set pending : pending=0-99,rs=50-149");
    EXPECT_EQ(dm.getPending().toString(), "0-99");
    EXPECT_TRUE(dm.getReceived().isEmpty());
}

TEST_F(DownloadManagerTest, CanceledBytesGoBackToTheFlowsAndMayStillArrive) {
    givenFlows({"0-199"});
    dm.pending(set("0-99"));
    // Canceling does two things: the bytes return as a flow so that another request can fetch
    // them, and they are remembered as canceled, because the old request may still deliver or
    // fail.
    dm.canceled(set("0-99"));
    EXPECT_EQ(sink->take(), Events{"flowScheduled 0-99"});
    EXPECT_TRUE(dm.getPending().isEmpty());
    EXPECT_EQ(flows(), "100-199 | 0-99");  // equal sizes keep their order
    EXPECT_TRUE(dm.isPartiallyCanceled(Range(90, 150)));

    // The canceled request delivers some of its bytes after all.
    dm.received(set("0-49"));
    // The late bytes were no longer pending; their canceled entry is what makes them acceptable.
    // They leave both the canceled list and the flow that would have fetched them again, so 50-99
    // remains in each.
    EXPECT_EQ(flows(), "100-199 | 50-99");
    EXPECT_EQ(join(dm.getCanceled()), "50-99");
    EXPECT_EQ(dm.getReceived().toString(), "0-49");

    // Its failure gives nothing back: those bytes were handed back already.
    dm.failed(set("50-99"));
    EXPECT_TRUE(sink->take().empty());
    EXPECT_EQ(flows(), "100-199 | 50-99");
    EXPECT_TRUE(dm.getCanceled().empty());
    EXPECT_FALSE(dm.isPartiallyCanceled(Range(0, 1000)));

    // An empty set must not leave an empty entry in the canceled list.
    dm.canceled(RangeSet());
    EXPECT_TRUE(dm.getCanceled().empty());
}

TEST_F(DownloadManagerTest, FailedGivesPendingBytesBack) {
    givenFlows({"0-199"});
    dm.pending(set("0-99"));
    dm.failed(set("0-49"));
    EXPECT_EQ(sink->take(), Events{"flowScheduled 0-49"});
    EXPECT_EQ(flows(), "0-49 | 100-199");
    EXPECT_EQ(dm.getPending().toString(), "50-99");

    // 40-49 went back to the flows above and is no longer pending, so the call is refused as a
    // whole and 50-59 stays booked.
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { dm.failed(set("40-59")); }),
              "The bytes to be failed were not previously set pending : pending=50-99,rs=40-59");
    EXPECT_EQ(dm.getPending().toString(), "50-99");
}

TEST_F(DownloadManagerTest, IsPartiallyCanceledMeansSharingAPosition) {
    givenFlows({"0-999"});
    dm.pending(set("0-999"));
    dm.canceled(set("100-199,500-599"));
    struct Case {
        const char* rs;
        bool expected;
    };
    // Canceled are 100-199 and 500-599. 0-100 shares position 100 and 199-300 shares 199, whereas
    // 200-499 fits exactly into the gap. An empty set shares nothing.
    const Case cases[] = {
        {"0-99", false}, {"0-100", true}, {"199-300", true}, {"200-499", false},
        {"600-)", false}, {"550", true}, {"0-99,450-500", true}, {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dm.isPartiallyCanceled(set(c.rs)), c.expected) << c.rs;
        // The overload for a single Range can be compared only where one range stands for the
        // whole row. For "0-99,450-500" the first range alone would give a different answer.
        if (set(c.rs).getRangeCount() == 1) {
            EXPECT_EQ(dm.isPartiallyCanceled(set(c.rs).getFirst()), c.expected) << c.rs;
        }
    }
}

// ---- re-booking a response that covers other bytes ----

TEST_F(DownloadManagerTest, ChangePendingOfAnOpenRequestToTheFileSize) {
    dm.setGoal(set("0-)"));
    givenFlows({"0-)"});
    dm.pending(set("0-)"));  // the first request, size unknown
    dm.setFileSize(1000);
    EXPECT_EQ(sink->take(), (Events{"fileSizeDiscovered 1000", "goalChanged 0-999"}));

    // Works by giving the old booking back and scheduling the new one, hence two events, then
    // booking the new bytes. With the size known, the returned 0-) is clipped to 0-999 and wholly
    // taken again, so no flow is left over.
    dm.changePending(set("0-)"), set("0-999"));
    EXPECT_EQ(sink->take(), (Events{"flowScheduled 0-)", "flowScheduled 0-999"}));
    EXPECT_EQ(dm.getPending().toString(), "0-999");
    EXPECT_EQ(flows(), "");
    dm.received(set("0-999"));
    EXPECT_EQ(sink->take(), Events{"goalMet 0-999"});
}

TEST_F(DownloadManagerTest, ChangePendingTakesBytesFromOtherRequests) {
    givenFlows({"0-999"});
    dm.pending(set("0-99"));     // request A
    dm.pending(set("100-199"));  // request B, whose response covers 50-199
    // 50-99 is now expected from both requests, but pending can hold a byte once. The booking of A
    // for these bytes moves to the canceled list, so that either delivery finds an entry to
    // settle.
    dm.changePending(set("100-199"), set("50-199"));
    EXPECT_EQ(dm.getPending().toString(), "0-199");
    EXPECT_EQ(join(dm.getCanceled()), "50-99");
    EXPECT_EQ(flows(), "200-999");

    // A still delivers everything, B too.
    dm.received(set("0-99"));
    // The delivery of A uses up the canceled entry for 50-99 first and takes just 0-49 from
    // pending. Had it cleared 50-99 from pending, the delivery of B that follows would be refused
    // as unbooked.
    EXPECT_EQ(dm.getPending().toString(), "50-199");
    dm.received(set("50-199"));
    EXPECT_TRUE(dm.getPending().isEmpty());
    EXPECT_EQ(dm.getReceived().toString(), "0-199");
    EXPECT_EQ(flows(), "200-999");
}

TEST_F(DownloadManagerTest, ChangePendingKeepsCanceledBytesOfBothBookingsCanceled) {
    givenFlows({"0-999"});
    dm.pending(set("0-99"));
    dm.canceled(set("0-99"));
    // 0-99 was canceled and is already offered to other requests, so the wider booking must not
    // take it back. Only the added bytes 100-199 become pending.
    dm.changePending(set("0-99"), set("0-199"));
    EXPECT_EQ(flows(), "0-99 | 200-999");
    EXPECT_EQ(dm.getPending().toString(), "100-199");
    EXPECT_EQ(join(dm.getCanceled()), "0-99");

    // Settles both kinds of booking in one call: 0-99 against the canceled entry and 100-199
    // against pending. The flow 0-99 disappears as well, since its bytes have arrived.
    dm.received(set("0-199"));
    EXPECT_TRUE(dm.getPending().isEmpty());
    EXPECT_TRUE(dm.getCanceled().empty());
    EXPECT_EQ(flows(), "200-999");
}

TEST_F(DownloadManagerTest, ChangePendingOfDeliveredBytesBooksThemAsDuplicates) {
    givenFlows({"0-999"});
    dm.pending(set("0-99"));
    dm.received(set("0-99"));
    dm.pending(set("100-199"));
    // The source answers with bytes 0-149, half of them already here.
    dm.changePending(set("100-199"), set("0-149"));
    // 0-99 is pending a second time although it was received, because the response will deliver it
    // again and received accepts booked bytes only. 150-199, which the response does not cover,
    // goes back to the flows.
    EXPECT_EQ(dm.getPending().toString(), "0-149");
    EXPECT_EQ(flows(), "150-199 | 200-999");
}

// ---- file size and goal ----

TEST_F(DownloadManagerTest, FileSizeClipsGoalAndFlowsAndAnnouncesThemAgain) {
    dm.setGoal(set("0-)"));
    EXPECT_EQ(sink->take(), Events{"goalChanged 0-)"});
    givenFlows({"0-)", "500-2000"});

    // Clipping cuts 0-) to 0-999 and 500-2000 to 500-999. The events for the flows still carry the
    // unclipped sets, and the size is announced before the goal and the goal before the flows.
    dm.setFileSize(1000);
    // The flows are announced in list order; nothing has sorted them yet.
    EXPECT_EQ(sink->take(), (Events{"fileSizeDiscovered 1000", "goalChanged 0-999",
                                    "flowScheduled 0-)", "flowScheduled 500-2000"}));
    EXPECT_EQ(dm.getGoal()->toString(), "0-999");
    EXPECT_EQ(dm.getFileSize(), 1000);
    EXPECT_EQ(flows(), "500-999 | 0-999");

    // Setting the same size again is allowed and repeats the announcements. Any other value is
    // refused below, -1 included, so a known size cannot become unknown again.
    dm.setFileSize(1000);
    EXPECT_EQ(sink->take(), (Events{"fileSizeDiscovered 1000", "goalChanged 0-999",
                                    "flowScheduled 500-999", "flowScheduled 0-999"}));

    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { dm.setFileSize(2000); }),
              "file size has already been set :old fileSize=1000,new fileSize=2000");
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { dm.setFileSize(-1); }),
              "file size has already been set :old fileSize=1000,new fileSize=-1");
    EXPECT_TRUE(sink->take().empty());
    EXPECT_EQ(dm.getFileSize(), 1000);
    EXPECT_EQ(flows(), "500-999 | 0-999");
}

TEST_F(DownloadManagerTest, UnknownFileSizeReappliesTheGoalWithoutDiscovery) {
    dm.setGoal(set("0-)"));
    givenFlows({"0-99"});
    sink->take();
    dm.setFileSize(-1);
    EXPECT_EQ(sink->take(), (Events{"goalChanged 0-)", "flowScheduled 0-99"}));
    EXPECT_EQ(dm.getFileSize(), -1);
}

TEST_F(DownloadManagerTest, FileSizeBeforeAnyGoalFailsAfterStoringAndAnnouncingIt) {
    givenFlows({"0-)"});
    EXPECT_THROW(dm.setFileSize(1000), platform::NullPointerException);
    EXPECT_EQ(dm.getFileSize(), 1000);
    // The size is stored and announced before the goal is looked at. The missing goal then ends
    // the call, so the flow is not announced again.
    EXPECT_EQ(sink->take(), Events{"fileSizeDiscovered 1000"});
}

// A negative size other than "unknown" would clip the goal away, and an empty
// goal counts as received.
TEST_F(DownloadManagerTest, FileSizeBelowUnknownIsRefused) {
    dm.setGoal(set("0-)"));
    sink->take();
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { dm.setFileSize(-5); }),
              "fileSize must be >= -1");
    EXPECT_EQ(dm.getFileSize(), -1);
    EXPECT_FALSE(dm.isDownloadComplete());
    EXPECT_TRUE(sink->take().empty());
}

TEST_F(DownloadManagerTest, GoalIsFixedOnceReceived) {
    EXPECT_FALSE(dm.isDownloadComplete());  // no goal
    dm.setGoal(RangeSet());
    EXPECT_EQ(sink->take(), (Events{"goalChanged ", "goalMet "}));
    EXPECT_TRUE(dm.isDownloadComplete());

    // An empty goal is met at once, and a met goal is final: this call is ignored without an
    // error. For the same reason the size that follows is announced alone, without goalChanged.
    dm.setGoal(set("0-99"));
    dm.setFileSize(50);
    EXPECT_EQ(sink->take(), Events{"fileSizeDiscovered 50"});
    EXPECT_TRUE(dm.getGoal()->isEmpty());
}

TEST_F(DownloadManagerTest, GoalAlreadyReceivedIsMetAtOnce) {
    givenFlows({"0-99"});
    dm.pending(set("0-99"));
    dm.received(set("0-99"));
    dm.setGoal(set("0-49"));
    EXPECT_EQ(sink->take(), (Events{"goalChanged 0-49", "goalMet 0-49"}));
    // The larger goal is dropped silently, as 0-49 was already met; callers get neither an
    // exception nor an event.
    dm.setGoal(set("0-999"));
    EXPECT_TRUE(sink->take().empty());
    EXPECT_EQ(dm.getGoal()->toString(), "0-49");
}

TEST(DownloadManagerStaticTest, ApplyFileSizeClipsAtTheSize) {
    struct Case {
        const char* rs;
        int64_t size;
        const char* expected;
    };
    // The size is the first position cut off, so 15 turns 10-20 into 10-14. A size of 150 cuts off
    // the whole second range of "0-99,200-)", 0 empties the set, and -1 means unknown and changes
    // nothing.
    const Case cases[] = {
        {"0-)", 500, "0-499"}, {"0-)", -1, "0-)"},       {"0-99,200-)", 150, "0-99"},
        {"0-999", 1000, "0-999"}, {"0-999", 0, ""},      {"10-20", 15, "10-14"},
    };
    for (const Case& c : cases) {
        RangeSet rs = set(c.rs);
        DownloadManager::applyFileSize(rs, c.size);
        EXPECT_EQ(rs.toString(), c.expected) << c.rs << " " << c.size;
        EXPECT_EQ(rs.isMaxPosInf(), c.size == -1 && set(c.rs).isMaxPosInf());
    }
}

// ---- events, text, construction ----

TEST_F(DownloadManagerTest, RefusedEventsLeaveTheBookkeepingComplete) {
    dm.setGoal(set("0-)"));
    givenFlows({"0-)", "100-199"});
    sink->closed = true;
    // The exception of the sink reaches the caller, but goal and flows are clipped all the same. A
    // caller must not take this exception as a sign that nothing changed.
    EXPECT_THROW(dm.setFileSize(150), platform::IllegalStateException);
    EXPECT_EQ(dm.getGoal()->toString(), "0-149");
    EXPECT_EQ(flows(), "100-149 | 0-149");
    // 300-399 lies behind the last byte 149 and is clipped to nothing. The call still throws,
    // because the event is raised even for a flow that adds nothing.
    EXPECT_THROW(dm.schedule(set("300-399")), platform::IllegalStateException);
    EXPECT_EQ(flows(), "100-149 | 0-149");
    // This flow is inside the file and stays in the list despite the exception.
    EXPECT_THROW(dm.schedule(set("120-129")), platform::IllegalStateException);
    EXPECT_EQ(flows(), "120-129 | 100-149 | 0-149");
}

TEST_F(DownloadManagerTest, TextFormShowsEverySet) {
    EXPECT_EQ(dm.toString(),
              "DownloadManager[goal=null,fileSize=-1,scheduled=[],pending=,received=,canceled=[]]");
    dm.setGoal(set("0-)"));
    dm.setFileSize(1000);
    dm.schedule(set("0-999"));
    dm.schedule(set("0-9,500-599"));
    dm.pending(set("0-99"));
    dm.received(set("0-49"));
    // These bytes are not pending but still part of two flows. Canceling accepts them anyway: they
    // become a flow of their own and a canceled entry.
    dm.canceled(set("550-559"));
    // The flows appear in the order they were added, not by size: 100-999 with 900 bytes stands
    // before 500-599 with 100. Pending and received are single sets and therefore have no
    // brackets.
    EXPECT_EQ(dm.toString(),
              "DownloadManager[goal=0-999,fileSize=1000,scheduled=[100-999, 500-599, 550-559],"
              "pending=50-99,received=0-49,canceled=[550-559]]");
}

// Readers schedule from their own threads while requests book their bytes:
// every set stays consistent (run under a sanitizer to see races).
TEST_F(DownloadManagerTest, ConcurrentCallersSeeConsistentSets) {
    constexpr int WORKERS = 4;
    constexpr int64_t BLOCK = 1000;
    constexpr int64_t PIECE = 100;
    dm.setGoal(RangeSet(Range(0, WORKERS * BLOCK - 1)));
    std::atomic<bool> done{false};
    std::thread observer([&] {
        while (!done.load()) {
            // Held across both calls, so that they see one state.
            platform::Synchronized sync(dm.getLock());
            std::optional<Range> hp = dm.getHighestPriorityRange();
            if (hp.has_value()) {
                // A byte is either waiting in a flow or booked, so the range to fetch next can
                // never lie wholly within the pending set.
                EXPECT_FALSE(dm.getPending().contains(*hp));
            }
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w) {
        workers.emplace_back([&, w] {
            // Each worker has a block to itself, such as 1000-1999 for w=1. Overlapping blocks
            // would make pending throw, and an exception that leaves a std::thread ends the whole
            // process.
            int64_t base = w * BLOCK;
            dm.schedule(Range(base, base + BLOCK - 1));
            for (int64_t p = base; p < base + BLOCK; p += PIECE) {
                RangeSet piece(Range(p, p + PIECE - 1));
                dm.pending(piece);
                dm.received(piece);
            }
        });
    }
    for (std::thread& t : workers) t.join();
    // Set after the workers are joined, so that the observer keeps checking during the whole run.
    // It is joined in turn before the final checks.
    done = true;
    observer.join();
    EXPECT_TRUE(dm.isDownloadComplete());
    EXPECT_TRUE(dm.getPending().isEmpty());
    EXPECT_FALSE(dm.hasAvailableFlows());
    EXPECT_EQ(dm.getReceived().toString(), "0-3999");
}

TEST(DownloadManagerConstructionTest, NeedsAnEventSink) {
    EXPECT_THROW(DownloadManager manager(nullptr), platform::NullPointerException);
}
