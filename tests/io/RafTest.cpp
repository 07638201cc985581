// The decorator base and the two storage-less files: forwarding, the shared
// io lock, link changes before and after I/O, and the stored-error file.

#include "io/BlackHoleRaf.h"
#include "io/ExceptionRaf.h"
#include "io/FilterRaf.h"
#include "io/RafTestSupport.h"
#include "platform/Exception.h"
#include "platform/Monitor.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <vector>

using io::BlackHoleRaf;
using io::ExceptionRaf;
using io::FilterRaf;
using io::Raf;
using rafsupport::Worker;

namespace {

using testsupport::messageOf;

// A decorator that only counts the reads it forwards.
class CountingRaf : public FilterRaf {
public:
    using FilterRaf::FilterRaf;
    int32_t seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) override {
        // Counted before forwarding, so a read that fails further down still counts as one.
        ++reads;
        return FilterRaf::seekAndRead(pos, b, off, len);
    }
    int reads = 0;
};

}  // namespace

TEST(FilterRafTest, ForwardsToTheLinkAndSharesItsLock) {
    auto hole = std::make_shared<BlackHoleRaf>("rw");
    auto filter = std::make_shared<FilterRaf>(hole);
    uint8_t b[20] = {};
    // Ten bytes at position 100 put the end at 110, although nothing was written below 100.
    filter->seekAndWrite(100, b, 0, 10);
    EXPECT_EQ(110, filter->length());
    // Twenty bytes are asked for at 105 but the file ends at 110, so the answer is 110 - 105 = 5.
    EXPECT_EQ(5, filter->seekAndRead(105, b, 0, 20));
    filter->setLength(50);
    EXPECT_EQ(50, hole->length());
    EXPECT_EQ("rw", filter->getMode());
    EXPECT_FALSE(filter->getFile().has_value());
    // The filter hands out the very lock object of its link, so a caller that synchronizes on
    // either one excludes users of the other.
    EXPECT_EQ(hole->getIoLock(), filter->getIoLock());
    EXPECT_EQ(filter->getIoLock(), filter->getChainLock());
    EXPECT_EQ(hole->toString(), filter->toString());
    EXPECT_EQ(hole, filter->getLink());
    // A BlackHoleRaf is a link but cannot itself be relinked, so the chainable form of the
    // question answers null while getLink still returns it.
    EXPECT_EQ(nullptr, filter->getChainableLink());
    // The switch has to reach the link: the hole must report the new mode as well, not just the
    // filter.
    filter->setReadOnly();
    EXPECT_EQ("r", hole->getMode());
    EXPECT_EQ("r", filter->getMode());
    filter->close();
    EXPECT_TRUE(filter->isClosed());
}

TEST(FilterRafTest, RefusesAnEmptyLink) {
    EXPECT_THROW(FilterRaf(nullptr), platform::NullPointerException);
}

TEST(FilterRafTest, LinkIsFixedOnceIoHasGoneThrough) {
    struct Case {
        const char* name;
        std::function<void(FilterRaf&)> io;
    };
    uint8_t b[4] = {};
    const std::vector<Case> cases = {
        {"seekAndRead", [&](FilterRaf& f) { f.seekAndRead(0, b, 0, 4); }},
        {"seekAndReadFully", [&](FilterRaf& f) { f.seekAndReadFully(0, b, 0, 4); }},
        {"seekAndWrite", [&](FilterRaf& f) { f.seekAndWrite(0, b, 0, 4); }},
        {"renameTo", [&](FilterRaf& f) { f.renameTo("elsewhere"); }},
        {"setReadOnly", [&](FilterRaf& f) { f.setReadOnly(); }},
    };
    // Each case gets a fresh chain, because one operation is enough to fix the link and a reused
    // filter would hide which operation did it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto old = std::make_shared<BlackHoleRaf>("rw");
        auto filter = std::make_shared<FilterRaf>(old);
        c.io(*filter);
        auto other = std::make_shared<BlackHoleRaf>("rw");
        // A refused change leaves the filter as it was, so the same call can be repeated on the
        // next line to check the type as well as the message.
        EXPECT_EQ("Links cannot be changed once I/O has occured", messageOf([&] { filter->changeLink(other); }));
        EXPECT_THROW(filter->changeLink(other), platform::UnsupportedOperationException);
        // The decorator wraps other and not old. Had a refused insert already relinked it to the
        // filter's link, the check of its link below would show that.
        auto decorator = std::make_shared<FilterRaf>(other);
        EXPECT_EQ("Links cannot be inserted once I/O has occured",
                  messageOf([&] { filter->insertLink(decorator); }));
        // The chain is unchanged and still works through the old link.
        EXPECT_EQ(old, filter->getLink());
        EXPECT_EQ(old->getIoLock(), filter->getIoLock());
        EXPECT_EQ(other, decorator->getLink());
        // After the setReadOnly case the mode is "r", so the second write is left out there. In
        // the other cases it ends at 10 + 4 = 14, which differs from the 4 that the seekAndWrite
        // case had already reached, so the length proves that this write arrived.
        if (filter->getMode() == "rw") {
            filter->seekAndWrite(10, b, 0, 4);
            EXPECT_EQ(14, old->length());
        }
    }
}

TEST(FilterRafTest, OperationsThatMoveNoBytesKeepTheLinkChangeable) {
    auto filter = std::make_shared<FilterRaf>(std::make_shared<BlackHoleRaf>("rw"));
    // Changing or asking for the length, unlike a read or a write, does not count as I/O for the
    // link rule.
    filter->setLength(10);
    EXPECT_EQ(10, filter->length());
    EXPECT_EQ("rw", filter->getMode());
    EXPECT_FALSE(filter->isClosed());
    filter->deleteOnClose();
    filter->getFile();
    // Even a closed link can still be replaced, and the filter then answers from the new one.
    filter->close();
    // The mode "r" differs from the first link's "rw", so the mode check below can tell which link
    // answers.
    auto other = std::make_shared<BlackHoleRaf>("r");
    filter->changeLink(other);
    EXPECT_EQ(other, filter->getLink());
    EXPECT_EQ(other->getIoLock(), filter->getIoLock());
    EXPECT_EQ("r", filter->getMode());
}

TEST(FilterRafTest, InsertLinkPutsTheDecoratorBelowAndSharesOneLock) {
    auto bottom = std::make_shared<BlackHoleRaf>("rw");
    auto top = std::make_shared<FilterRaf>(bottom);
    // The decorator needs some link to be constructed at all, since null is refused. This one is a
    // placeholder that insertLink replaces with the former link of top.
    auto decorator = std::make_shared<CountingRaf>(std::make_shared<BlackHoleRaf>("rw"));
    top->insertLink(decorator);
    EXPECT_EQ(decorator, top->getLink());
    // The new link is itself a FilterRaf, so here the chainable question returns it, unlike with a
    // bare BlackHoleRaf below.
    EXPECT_EQ(decorator, top->getChainableLink());
    EXPECT_EQ(bottom, decorator->getLink());
    // The decorator was built on another file with another lock. Inserting it must move it to the
    // lock of bottom, or the parts of one chain would synchronize on different objects.
    EXPECT_EQ(bottom->getIoLock(), decorator->getIoLock());
    EXPECT_EQ(bottom->getIoLock(), top->getIoLock());
    uint8_t b[4] = {};
    // The write comes first because a read at position 0 of an empty file would give -1 instead of
    // 4.
    top->seekAndWrite(0, b, 0, 4);
    EXPECT_EQ(4, top->seekAndRead(0, b, 0, 4));
    // One read proves that the call passes through the decorator on its way from top to bottom;
    // the write is not counted.
    EXPECT_EQ(1, decorator->reads);
    EXPECT_EQ(4, bottom->length());
}

TEST(FilterRafTest, InsertingADecoratorThatHasSeenIoFailsAndChangesNothing) {
    auto bottom = std::make_shared<BlackHoleRaf>("rw");
    auto top = std::make_shared<FilterRaf>(bottom);
    auto decoratorLink = std::make_shared<BlackHoleRaf>("rw");
    auto decorator = std::make_shared<FilterRaf>(decoratorLink);
    uint8_t b[1] = {};
    // The I/O happens on the decorator and not on top. The file is empty, so this read delivers
    // nothing, yet it still fixes the decorator's link.
    decorator->seekAndRead(0, b, 0, 1);
    // The text says "changed" and not "inserted": it is the refusal changeLink gives, here for the
    // decorator, because top itself has seen no I/O.
    EXPECT_EQ("Links cannot be changed once I/O has occured", messageOf([&] { top->insertLink(decorator); }));
    // Both links must be as before, so the failure may not leave a chain that is only half
    // rebuilt.
    EXPECT_EQ(bottom, top->getLink());
    EXPECT_EQ(decoratorLink, decorator->getLink());
}

TEST(FilterRafTest, RemoveLinkTakesTheDecoratorBelowOut) {
    auto bottom = std::make_shared<BlackHoleRaf>("rw");
    auto middle = std::make_shared<FilterRaf>(bottom);
    auto top = std::make_shared<FilterRaf>(middle);
    // The removed decorator is returned, and top takes over the link that decorator had.
    EXPECT_EQ(middle, top->removeLink());
    EXPECT_EQ(bottom, top->getLink());
    // What is left below is a BlackHoleRaf, which has no link to take its place, so the end of the
    // chain cannot be removed.
    EXPECT_THROW(top->removeLink(), platform::IllegalStateException);
}

TEST(FilterRafTest, ReadOnlyModeIsAnsweredWhileAnotherThreadHoldsTheLock) {
    auto filter = std::make_shared<FilterRaf>(std::make_shared<BlackHoleRaf>("rw"));
    filter->setReadOnly();
    // The first latch makes sure the lock is taken before the reader starts; the second keeps it
    // taken until the reader has been joined.
    std::latch held(1);
    std::latch release(1);
    Worker holder([&] {
        platform::Synchronized sync(*filter->getIoLock());
        held.count_down();
        release.wait();
        return 0;
    });
    held.wait();
    Worker reader([&] { return filter->getMode() == "r" ? 1 : 0; });
    // The outcome is kept and asserted only after the release. Returning from the test at this
    // point would leave the holder waiting, and its destructor ends the process when the bounded
    // join fails.
    const bool ended = reader.join();
    release.count_down();
    holder.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(1, reader.result());
}

TEST(ExceptionRafTest, EveryDataOperationRaisesAFreshErrorCausedByTheStoredOne) {
    // The stored error is a subclass of IOException with its own message, so the checks can tell
    // the message and the cause apart from defaults.
    const auto stored = std::make_exception_ptr(platform::FileNotFoundException("no such file"));
    ExceptionRaf raf(stored, "rw");
    uint8_t b[4] = {};
    const std::vector<std::function<void()>> operations = {
        [&] { raf.setReadOnly(); },
        [&] { raf.setLength(1); },
        [&] { raf.seekAndWrite(0, b, 0, 4); },
        [&] { raf.seekAndReadFully(0, b, 0, 4); },
        [&] { raf.seekAndRead(0, b, 0, 4); },
        [&] { static_cast<Raf&>(raf).seekAndRead(0, std::span<uint8_t>(b)); },
        [&] { raf.renameTo("x"); },
        [&] { raf.length(); },
    };
    for (size_t i = 0; i < operations.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            operations[i]();
            // A non-fatal failure, so that the remaining operations are still tried.
            ADD_FAILURE() << "no failure";
        } catch (const platform::IOException& e) {
            EXPECT_EQ("no such file", std::string(e.what()));
            // Comparing exception pointers compares identity: the cause must be the stored object
            // itself, not an equal copy.
            EXPECT_EQ(stored, e.getCause());
        }
    }
}

TEST(ExceptionRafTest, TwoCallsRaiseTwoDistinctErrors) {
    const auto stored = std::make_exception_ptr(platform::IOException("disk gone"));
    ExceptionRaf raf(stored, "rw");
    std::exception_ptr first, second;
    try {
        raf.length();
    } catch (...) {
        first = std::current_exception();
    }
    try {
        raf.length();
    } catch (...) {
        second = std::current_exception();
    }
    ASSERT_TRUE(first && second);
    // Both errors are still held here, so their addresses cannot coincide through reuse of freed
    // memory.
    EXPECT_NE(first, second);
    EXPECT_NE(stored, first);
    // From here on the calls move no data and must not raise the stored error, so the file can
    // still be asked for its mode and closed normally.
    EXPECT_EQ("rw", raf.getMode());
    EXPECT_FALSE(raf.getFile().has_value());
    raf.deleteOnClose();
    EXPECT_FALSE(raf.isClosed());
    raf.close();
    EXPECT_TRUE(raf.isClosed());
    EXPECT_THROW(ExceptionRaf(nullptr, "rw"), platform::NullPointerException);
}

TEST(BlackHoleRafTest, KeepsOnlyTheLength) {
    BlackHoleRaf raf("rw");
    uint8_t b[20];
    // A value other than zero, so that a read which cleared the array would be noticed as well.
    std::fill(std::begin(b), std::end(b), uint8_t{7});
    raf.seekAndWrite(100, b, 0, 10);
    EXPECT_EQ(110, raf.length());
    struct Case {
        int64_t pos;
        int32_t len;
        int32_t expected;
    };
    // The length is 110. A read at 105 gets the 5 bytes left, one at or beyond 110 gets -1, an
    // empty read at the end gets 0 and not -1, and a read wholly inside gets its full 20.
    for (const Case& c : {Case{105, 20, 5}, Case{110, 20, -1}, Case{200, 1, -1}, Case{110, 0, 0}, Case{0, 20, 20}}) {
        SCOPED_TRACE(c.pos);
        EXPECT_EQ(c.expected, raf.seekAndRead(c.pos, b, 0, c.len));
    }
    EXPECT_EQ(7, b[0]) << "the array is not touched";
    raf.seekAndReadFully(0, b, 0, 20);
    raf.seekAndWrite(0, b, 0, 5);
    EXPECT_EQ(110, raf.length()) << "a write below the end keeps the length";
    raf.setLength(50);
    EXPECT_EQ(50, raf.length());
    EXPECT_EQ(raf.getIoLock(), raf.getIoLock());
    EXPECT_FALSE(raf.getFile().has_value());
    raf.setReadOnly();
    EXPECT_EQ("r", raf.getMode());
    raf.close();
    EXPECT_TRUE(raf.isClosed());
    EXPECT_EQ(50, raf.length()) << "it keeps answering after close";
}
