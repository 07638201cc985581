#pragma once
// A decorator that makes the file under it temporary: at close it deletes
// the file or keeps it, by its keep policy and by whether the file was moved
// through it (renameTo):
//
//   0  always delete
//   1  keep only a file that was moved and whose chain is read-only
//      (moved and completed)
//   2  keep a file that was moved
//   3  always keep
//
// A TempRaf discarded while its link is still open applies its policy and
// closes the link in its destructor, which never throws.

#include "io/FilterRaf.h"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace io {

class TempRaf : public FilterRaf {
public:
    static constexpr int32_t ALWAYS_DELETE = 0;
    static constexpr int32_t KEEP_IF_RENAMED_AND_READ_ONLY = 1;
    static constexpr int32_t KEEP_IF_RENAMED = 2;
    static constexpr int32_t ALWAYS_KEEP = 3;

    // platform::IllegalArgumentException "unknown policy: <n>" outside 0..3.
    explicit TempRaf(std::shared_ptr<Raf> raf, int32_t keepPolicy = ALWAYS_DELETE);
    ~TempRaf() override;

    // platform::IllegalArgumentException "unknown policy: <n>" outside 0..3;
    // the policy is then unchanged.
    void setKeepPolicy(int32_t keepPolicy);
    int32_t getKeepPolicy();

    // Counts as moved before the move is tried, so a failed move counts too.
    void renameTo(const std::filesystem::path& dest) override;
    // Applies the keep policy, then closes the link. Closing again (or after
    // the link was closed elsewhere) only closes the link again.
    void close() override;

    bool isRenamed();

private:
    // Caller holds the io lock.
    bool keep();

    // Under the io lock.
    int32_t keepPolicy_ = ALWAYS_DELETE;
    bool renamed_ = false;
};

}  // namespace io
