// Operation profiling: times and counts of reads, writes and the other
// measured operations on an injected clock, failures still counted, and the
// report printed at close.

#include "io/FileRaf.h"
#include "io/FilterRaf.h"
#include "io/ProfilingRaf.h"
#include "platform/Exception.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using io::FileRaf;
using io::FilterRaf;
using io::ProfilingRaf;

namespace {

// Lets a test make each operation of the link take time or fail.
class SlowRaf : public FilterRaf {
public:
    using FilterRaf::FilterRaf;
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override {
        // In each override the hook runs before the real operation, so time it adds falls inside
        // the profiler's measurement, and a throwing hook leaves the file untouched.
        hook();
        FilterRaf::seekAndWrite(pos, b, off, len);
    }
    int32_t seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) override {
        hook();
        return FilterRaf::seekAndRead(pos, b, off, len);
    }
    void seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) override {
        hook();
        FilterRaf::seekAndReadFully(pos, b, off, len);
    }
    void renameTo(const std::filesystem::path& dest) override {
        hook();
        FilterRaf::renameTo(dest);
    }
    void setReadOnly() override {
        hook();
        FilterRaf::setReadOnly();
    }
    void setLength(int64_t n) override {
        hook();
        FilterRaf::setLength(n);
    }
    void close() override {
        hook();
        FilterRaf::close();
    }
    // Does nothing by default, which makes operations instant. It is public so that a test can
    // replace it while raf_ already wraps this link.
    std::function<void()> hook = [] {};
};

// getline drops the newline and adds no empty entry after a final one. A newline at the start of
// the text does give an empty first entry, so in a report the labelled lines begin at index 1.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class ProfilingRafTest : public ::testing::Test {
protected:
    void SetUp() override {
        slow_ = std::make_shared<SlowRaf>(std::make_shared<FileRaf>(dir_ / "data", "rw"));
        // The profiler gets a clock that reads now_ and a pointer to report_; both are declared
        // before raf_ and so outlive it.
        raf_ = std::make_shared<ProfilingRaf>(slow_, [this] { return now_.load(); }, &report_);
        std::vector<uint8_t> bytes(300, 7);
        // Fills positions 0-299, so position 300 is the end of the file for the read tests.
        slow_->seekAndWrite(0, bytes.data(), 0, 300);  // below the profiler: not counted
    }
    void takes(int64_t ms) {
        // Replaces the hook until the next change, so each later operation on the link, close
        // included, advances the clock by ms.
        slow_->hook = [this, ms] { now_ += ms; };
    }

    testsupport::TempDir dir_;
    std::atomic<int64_t> now_{1000};
    std::ostringstream report_;
    std::shared_ptr<SlowRaf> slow_;
    std::shared_ptr<ProfilingRaf> raf_;
};

TEST_F(ProfilingRafTest, InstantReadsCountOneMillisecondPessimistically) {
    uint8_t b[100];
    EXPECT_EQ(100, raf_->seekAndRead(0, b, 0, 100));
    raf_->seekAndReadFully(100, b, 0, 100);
    // The clock never moves here, so both reads measure 0 ms. The high total counts each as 1 ms
    // instead, giving 2.
    EXPECT_EQ(0, raf_->getReadTime());
    EXPECT_EQ(2, raf_->getHighReadTime());
    EXPECT_EQ(2, raf_->getReadCount());
    EXPECT_EQ(200, raf_->getBytesRead());

    raf_->close();
    const auto out = lines(report_.str());
    // 200 bytes over 2 reads give 100.0. The optimistic rate divides those bytes by 0 ms, hence
    // Infinity, and the mean write size is 0 bytes over 0 writes, hence NaN.
    EXPECT_EQ("Mean Read Size         : 100.0 bytes", out[13]);
    EXPECT_EQ("Optimistic Read Rate   : Infinity KB/s", out[16]);
    EXPECT_EQ("Mean Write Size        : NaN bytes", out[14]);
}

TEST_F(ProfilingRafTest, EndOfFileAndFailuresCountTheOperationButNoBytes) {
    uint8_t b[10];
    takes(3);
    // The read starts exactly at the end of the file. Its -1 result must not be added to the byte
    // total, which stays 0.
    EXPECT_EQ(-1, raf_->seekAndRead(300, b, 0, 10));
    EXPECT_EQ(1, raf_->getReadCount());
    EXPECT_EQ(0, raf_->getBytesRead());
    EXPECT_EQ(3, raf_->getReadTime());
    // A measured time above zero is not padded, so the high total equals the plain one.
    EXPECT_EQ(3, raf_->getHighReadTime());

    // Only 5 of the 10 requested bytes exist from 295 on. The read throws, yet is counted, and no
    // partial amount is added.
    EXPECT_THROW(raf_->seekAndReadFully(295, b, 0, 10), platform::EOFException);
    EXPECT_EQ(2, raf_->getReadCount());
    EXPECT_EQ(0, raf_->getBytesRead());

    slow_->hook = [this] {
        // The clock advances before the throw, so the failed operation has 5 ms to be measured.
        now_ += 5;
        throw platform::IOException("disk gone");
    };
    try {
        raf_->seekAndWrite(0, b, 0, 10);
        FAIL();
    } catch (const platform::IOException& e) {
        EXPECT_STREQ("disk gone", e.what());
    }
    EXPECT_EQ(1, raf_->getWriteCount());
    EXPECT_EQ(5, raf_->getWriteTime());
    EXPECT_EQ(5, raf_->getHighWriteTime());
    EXPECT_EQ(0, raf_->getBytesWritten());
    // The throwing hook is still installed, so the rename fails the same way and its 5 ms are
    // recorded too.
    EXPECT_THROW(raf_->renameTo(dir_ / "elsewhere"), platform::IOException);
    EXPECT_EQ(5, raf_->getRenameTime());
}

TEST_F(ProfilingRafTest, MeasuresTheOtherOperations) {
    uint8_t b[50] = {};
    takes(2);
    raf_->seekAndWrite(300, b, 0, 50);
    raf_->seekAndWrite(350, b, 0, 50);
    // Each operation from here gets its own duration, so a time credited to the wrong total would
    // show. The two writes before it add up to 2 + 2 = 4 ms.
    takes(4);
    raf_->setLength(1000);
    takes(6);
    raf_->renameTo(dir_ / "moved");
    takes(8);
    raf_->setReadOnly();
    EXPECT_EQ(100, raf_->getBytesWritten());
    EXPECT_EQ(2, raf_->getWriteCount());
    EXPECT_EQ(4, raf_->getWriteTime());
    EXPECT_EQ(4, raf_->getSetLengthTime());
    EXPECT_EQ(6, raf_->getRenameTime());
    EXPECT_EQ(8, raf_->getSetReadOnlyTime());
    EXPECT_TRUE(std::filesystem::exists(dir_ / "moved"));
}

TEST_F(ProfilingRafTest, CloseReportsEighteenLabelledLinesAfterAnEmptyLine) {
    uint8_t b[100] = {};
    // Times whose seconds are exact binary fractions, so the rates print exactly.
    takes(125);
    raf_->seekAndWrite(0, b, 0, 100);
    takes(250);
    raf_->seekAndRead(0, b, 0, 100);
    // These 7 ms appear in the report as the close time, so the report has to be made after the
    // link's close has returned.
    takes(7);
    raf_->close();

    const std::string text = report_.str();
    // Stops the test here if nothing was printed, because front() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('\n', text.front());
    const auto out = lines(text);
    // Rates are bytes / 1024 / seconds: 100 bytes read in 0.25 s give 0.390625 KB/s, and 100
    // written in 0.125 s give 0.78125. No operation took 0 ms, so the pessimistic and optimistic
    // figures agree.
    const std::vector<std::string> expected = {
        "",
        "Pessimistic Read Time  : 250",
        "Optimistic Read Time   : 250",
        "Pessimistic Write Time : 125",
        "Optimistic Write Time  : 125",
        "Rename Time            : 0",
        "SetReadOnly Time       : 0",
        "SetLength Time         : 0",
        "Close Time             : 7",
        "Bytes Read             : 100",
        "Bytes Written          : 100",
        "Read Count             : 1",
        "Write Count            : 1",
        "Mean Read Size         : 100.0 bytes",
        "Mean Write Size        : 100.0 bytes",
        "Pessimistic Read Rate  : 0.390625 KB/s",
        "Optimistic Read Rate   : 0.390625 KB/s",
        "Pessimistic Write Rate : 0.78125 KB/s",
        "Optimistic Write Rate  : 0.78125 KB/s",
    };
    EXPECT_EQ(expected, out);
}

TEST_F(ProfilingRafTest, FailedCloseReportsNothing) {
    slow_->hook = [] { throw platform::IOException("close failed"); };
    EXPECT_THROW(raf_->close(), platform::IOException);
    EXPECT_TRUE(report_.str().empty());
    // Without this reset the second close would throw again; with it, a close that failed once can
    // be repeated and succeeds.
    slow_->hook = [] {};
    raf_->close();
}

}  // namespace
