/*
 * Defines fsync, fdatasync and rename for the whole process, passes each call on to the next
 * definition in the link order, and notes it in a shared list while recording is on. Constructing
 * a recorder sets the directory filter, empties the list and then switches recording on;
 * destroying it switches recording off before emptying the list. The list and filter are
 * process-wide because the interposed C functions have no object to reach, and a mutex guards them
 * both.
 */
#include "support/SyncRecorder.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct State {
    std::mutex mutex;
    fs::path below;
    std::vector<testsupport::SyncRecorder::Call> calls;
};

// Checked without the mutex, so while no recorder lives the intercepted calls skip path lookup and
// locking.
std::atomic<bool> recording{false};

State& state() {
    // Leaked: the interposed calls may run on threads that outlive statics.
    static State* s = new State;
    return *s;
}

// Purely lexical: for base /t/a, the path /t/a/f gives "f" and passes, /t/ab gives "../ab" and
// fails. The base itself gives "." and counts as below. An empty path, as pathOf returns on
// failure, gives an empty result and is dropped.
bool isBelow(const fs::path& p, const fs::path& base) {
    const fs::path rel = p.lexically_normal().lexically_relative(base);
    return !rel.empty() && *rel.begin() != "..";
}

fs::path absolute(const char* p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? fs::path(p) : a.lexically_normal();
}

fs::path pathOf(int fd) {
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return {};
    return fs::path(std::string(target, static_cast<size_t>(n))).lexically_normal();
}

void record(testsupport::SyncRecorder::Call call) {
    State& s = state();
    std::lock_guard l(s.mutex);
    // A rename counts when either end is below the directory, so moves into it and out of it are
    // both seen.
    if (!isBelow(call.path, s.below) && !(call.op == "rename" && isBelow(call.to, s.below))) return;
    s.calls.push_back(std::move(call));
}

// RTLD_NEXT searches after this object in the load order; a plain lookup could return the function
// defined here and recurse endlessly.
template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    // Recording makes system calls that may change errno; restoring it keeps the caller from
    // noticing.
    const int saved = errno;
    // Noted before the real call, so a sync that fails is recorded as well.
    if (recording.load()) record({"fsync", pathOf(fd), {}});
    errno = saved;
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    const int saved = errno;
    // Stored under the name "fsync", so a test needn't care which of the two was used.
    if (recording.load()) record({"fsync", pathOf(fd), {}});
    errno = saved;
    return real(fd);
}

// The real rename runs first because its result decides whether to record. Making the old name
// absolute afterwards still works, since that doesn't need the file to exist.
extern "C" int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    const int result = real(from, to);
    const int saved = errno;
    // Only renames that happened: a failed one changed nothing.
    if (result == 0 && recording.load()) record({"rename", absolute(from), absolute(to)});
    errno = saved;
    return result;
}

namespace testsupport {

SyncRecorder::SyncRecorder(fs::path below) {
    State& s = state();
    std::error_code ec;
    // /proc/self/fd reports paths with symbolic links resolved, so the filter directory must be
    // resolved too or synced files below it wouldn't match.
    fs::path canonical = fs::canonical(below, ec);
    std::lock_guard l(s.mutex);
    s.below = ec ? below.lexically_normal() : canonical;
    // A call that passed the flag check just as an earlier recorder ended may still have added an
    // entry.
    s.calls.clear();
    recording.store(true);
}

SyncRecorder::~SyncRecorder() {
    recording.store(false);
    State& s = state();
    std::lock_guard l(s.mutex);
    s.calls.clear();
}

std::vector<SyncRecorder::Call> SyncRecorder::calls() const {
    State& s = state();
    std::lock_guard l(s.mutex);
    return s.calls;
}

// Searches a snapshot, so calls made meanwhile are not seen. To check order, pass the index of one
// match plus one as from when looking for the next.
long SyncRecorder::indexOf(const Call& c, long from) const {
    const auto all = calls();
    for (long i = from < 0 ? 0 : from; i < static_cast<long>(all.size()); ++i) {
        if (all[static_cast<size_t>(i)] == c) return i;
    }
    return -1;
}

std::string SyncRecorder::describe() const {
    std::ostringstream out;
    for (const auto& c : calls()) {
        out << c.op << " " << c.path.string();
        if (c.op == "rename") out << " -> " << c.to.string();
        out << "\n";
    }
    return out.str();
}

}  // namespace testsupport
