#pragma once
// Records, while it lives, the file system calls that decide whether a
// rename survives a crash: fsync and fdatasync (with the path of the file or
// directory synced) and rename, in the order the process made them. Only
// paths below the given directory are recorded, so other tests' threads add
// nothing.
//
// The calls are caught by defining them in the test program, which puts them
// before the C library for the engine library too; each forwards to the C
// library's own. One recorder at a time.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class SyncRecorder {
public:
    struct Call {
        std::string op;  // "fsync" (fdatasync too), "rename"
        std::filesystem::path path;
        std::filesystem::path to;  // rename only
        bool operator==(const Call&) const = default;
    };

    explicit SyncRecorder(std::filesystem::path below);
    ~SyncRecorder();
    SyncRecorder(const SyncRecorder&) = delete;
    SyncRecorder& operator=(const SyncRecorder&) = delete;

    std::vector<Call> calls() const;
    // The position of the first call equal to c at or after from; -1 when none.
    long indexOf(const Call& c, long from = 0) const;
    // Text of all calls, for failure messages.
    std::string describe() const;
};

}  // namespace testsupport
