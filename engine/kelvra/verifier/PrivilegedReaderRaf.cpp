#include "kelvra/verifier/PrivilegedReaderRaf.h"

#include <utility>

namespace kelvra::verifier {

namespace {

// The key the calling thread carries. Held, not borrowed: a scope keeps its
// key alive even if the file it belongs to goes away first.
thread_local std::shared_ptr<const void> currentKey;

}  // namespace

PrivilegedReaderRaf::ReaderKeyScope::ReaderKeyScope(std::shared_ptr<const void> key)
    : previous_(std::exchange(currentKey, std::move(key))) {}

PrivilegedReaderRaf::ReaderKeyScope::~ReaderKeyScope() { currentKey = std::move(previous_); }

PrivilegedReaderRaf::PrivilegedReaderRaf(std::shared_ptr<io::Raf> raf, std::shared_ptr<util::RangeSet> committed)
    : io::CommitRaf(std::move(raf), std::move(committed)) {
    keyObject_ = std::make_shared<const Key>("PrivilegedReaderRafKey[" + link()->toString() + "]");
    key_ = keyObject_;
}

std::shared_ptr<const void> PrivilegedReaderRaf::currentThreadKey() { return currentKey; }

bool PrivilegedReaderRaf::isPrivileged() const { return currentKey && currentKey == key_; }

int32_t PrivilegedReaderRaf::seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    // The filter's read forwards to the file below under the io lock,
    // without the commit wait.
    if (isPrivileged()) return io::FilterRaf::seekAndRead(pos, b, off, len);
    return io::CommitRaf::seekAndRead(pos, b, off, len);
}

void PrivilegedReaderRaf::seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    if (isPrivileged()) {
        io::FilterRaf::seekAndReadFully(pos, b, off, len);
        return;
    }
    io::CommitRaf::seekAndReadFully(pos, b, off, len);
}

}  // namespace kelvra::verifier
