// The stack the cache builds: caching over negative caching over write-behind
// over records in files.

#include "TestRecord.h"
#include "platform/Exception.h"
#include "store/CachingPrimitiveStore.h"
#include "store/NegativeCachingPrimitiveStore.h"
#include "store/PrimitiveFileStore.h"
#include "store/WriteBehindPrimitiveStore.h"
#include "support/TempDir.h"
#include "support/TestChild.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using storetest::as;
using storetest::record;
using storetest::TestRecord;
using testsupport::messageOf;

namespace {

using Q = io::QuasiExternalizable;

// Counts the files read.
class CountingFileStore : public store::PrimitiveFileStore {
public:
    using PrimitiveFileStore::PrimitiveFileStore;
    std::atomic<int> reads{0};

protected:
    Value readObject(const std::string& key, const std::filesystem::path& file) override {
        ++reads;
        return PrimitiveFileStore::readObject(key, file);
    }
};

TEST(StoreStackTest, CachingNegativeCachingWriteBehindOverFiles) {
    ASSERT_TRUE(storetest::registered());
    testsupport::TempDir dir("store-stack-test");
    auto files = std::make_shared<CountingFileStore>(dir.path(), TestRecord::CLASS_NAME);
    auto writeBehind = std::make_shared<store::WriteBehindPrimitiveStore<Q>>(files);
    auto negative = std::make_shared<store::NegativeCachingPrimitiveStore<Q>>(writeBehind);
    store::CachingPrimitiveStore<Q> top(negative);

    top.put("a/record", record("value", 5));
    writeBehind->flush();
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "a" / "record"));

    // Read back through a fresh stack: the first get reads the file, the
    // second does not reach it.
    auto files2 = std::make_shared<CountingFileStore>(dir.path(), TestRecord::CLASS_NAME);
    store::CachingPrimitiveStore<Q> top2(std::make_shared<store::NegativeCachingPrimitiveStore<Q>>(
        std::make_shared<store::WriteBehindPrimitiveStore<Q>>(files2)));
    EXPECT_EQ(as(top2.get("a/record")), TestRecord("value", 5));
    const auto held = top2.get("a/record");
    EXPECT_EQ(files2->reads, 1);
    // An absent key is asked below once.
    EXPECT_FALSE(top2.containsKey("absent"));
    EXPECT_FALSE(top2.containsKey("absent"));
    top2.close();

    top.close();
    EXPECT_EQ(messageOf([&] { top.put("b", record("late", 1)); }), "Sorry, we're closed");
    EXPECT_FALSE(writeBehind->isWriterAlive());
}

// A record whose bytes say which round wrote it. Small, so that a write
// spends its time in file operations rather than in making the record, and
// the kill lands among them.
constexpr size_t BLOB_SIZE = 16384;

struct BlobRecord : io::QuasiExternalizable {
    static constexpr const char* CLASS_NAME = "test.store.BlobRecord";
    BlobRecord() = default;
    explicit BlobRecord(int64_t r) : round(r), bytes(BLOB_SIZE, static_cast<uint8_t>(r % 251)) {}
    void writeExternal(io::CustomOutputStream& out) const override {
        out.writeLong(round);
        out.writeInt(static_cast<int32_t>(bytes.size()));
        out.write(bytes.data(), 0, static_cast<int32_t>(bytes.size()));
    }
    void readExternal(io::CustomInputStream& in) override {
        round = in.readLong();
        bytes.resize(static_cast<size_t>(in.readInt()));
        in.readFully(bytes);
    }
    int64_t round = 0;
    std::vector<uint8_t> bytes;
};

bool blobRegistered() {
    static const bool done = io::QuasiExternalizableRegistry::registerType(
        BlobRecord::CLASS_NAME, [] { return std::make_shared<BlobRecord>(); });
    return done || io::QuasiExternalizableRegistry::isRegistered(BlobRecord::CLASS_NAME);
}

// Tells the parent, once, when the writer thread is about to write its
// signalAt-th file.
class SignallingFileStore : public store::PrimitiveFileStore {
public:
    SignallingFileStore(const std::filesystem::path& dir, int fd, int signalAt)
        : PrimitiveFileStore(dir, BlobRecord::CLASS_NAME), fd_(fd), signalAt_(signalAt) {}

protected:
    void writeObject(const std::string& key, const Value& value, const std::filesystem::path& file) override {
        if (++writes_ == signalAt_) {
            const char c = 'w';
            if (::write(fd_, &c, 1) != 1) ::_exit(3);
        }
        PrimitiveFileStore::writeObject(key, value, file);
    }

private:
    const int fd_;
    const int signalAt_;
    int writes_ = 0;
};

constexpr int BURST_KEYS = 8;

std::string burstKey(int k) { return "burst/k" + std::to_string(k); }

// The child's part: the whole stack over the directory, putting every key
// round after round until it is killed. The role is the signalling pipe's
// write end and the directory.
[[noreturn]] void burstOfPuts(const std::string& role) {
    ::alarm(300);  // never outlive the test
    std::istringstream in(role);
    int fd = -1;
    std::string dir;
    in >> fd;
    std::getline(in >> std::ws, dir);
    try {
        if (!blobRegistered()) ::_exit(2);
        // The signal comes as the third file of the third round is written,
        // by the writer thread below the stack.
        auto files = std::make_shared<SignallingFileStore>(dir, fd, 2 * BURST_KEYS + 3);
        auto writeBehind = std::make_shared<store::WriteBehindPrimitiveStore<Q>>(files);
        store::CachingPrimitiveStore<Q> top(std::make_shared<store::NegativeCachingPrimitiveStore<Q>>(writeBehind));
        for (int round = 1;; ++round) {
            for (int k = 0; k < BURST_KEYS; ++k) top.put(burstKey(k), std::make_shared<BlobRecord>(round));
            // The writer thread writes the queue out at full speed.
            writeBehind->flush();
        }
    } catch (...) {
        ::_exit(2);
    }
}

TEST(StoreStackTest, KilledDuringABurstOfPutsLeavesEveryFileOldOrNew) {
    if (const auto role = testsupport::TestChild::role()) burstOfPuts(*role);
    ASSERT_TRUE(blobRegistered());
    testsupport::TempDir dir("store-stack-kill-test");
    const int keys = BURST_KEYS;
    const auto key = burstKey;
    {
        store::PrimitiveFileStore s(dir.path(), BlobRecord::CLASS_NAME);
        for (int k = 0; k < keys; ++k) s.put(key(k), std::make_shared<BlobRecord>(0));
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child is a new process of this program, not a fork: a forked copy
    // of a process whose earlier tests left threads running may not start
    // the writer thread.
    ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    const pid_t child = testsupport::TestChild::start(std::to_string(ready[1]) + " " + dir.path().string());
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    // A child that died or hung instead ends the wait (a bound, not a pause).
    pollfd wait{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 120000), 1);
    char c = 0;
    const bool signalled = ::read(ready[0], &c, 1) == 1;
    ::kill(child, SIGKILL);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(signalled) << "the child ended before its third round";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // Each file is the whole record of one round, read back through a new
    // stack as the cache would after a restart: a flushed round or the one
    // being written (later, should the kill come late on a loaded machine).
    auto files = std::make_shared<store::PrimitiveFileStore>(dir.path(), BlobRecord::CLASS_NAME);
    store::CachingPrimitiveStore<Q> top(std::make_shared<store::NegativeCachingPrimitiveStore<Q>>(
        std::make_shared<store::WriteBehindPrimitiveStore<Q>>(files)));
    for (int k = 0; k < keys; ++k) {
        SCOPED_TRACE(key(k));
        std::shared_ptr<io::QuasiExternalizable> value;
        ASSERT_NO_THROW(value = top.get(key(k)));
        const auto& r = dynamic_cast<const BlobRecord&>(*value);
        EXPECT_GE(r.round, 2);
        ASSERT_EQ(r.bytes.size(), BLOB_SIZE);
        EXPECT_EQ(std::count(r.bytes.begin(), r.bytes.end(), static_cast<uint8_t>(r.round % 251)),
                  static_cast<std::ptrdiff_t>(r.bytes.size()));
    }
    top.close();
}

}  // namespace
