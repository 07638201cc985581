/*
 * Turns each non-empty write into a commit of its range, made after the bytes are stored so that
 * woken readers find them.
 */
#include "io/WriteCommitRaf.h"

namespace io {

void WriteCommitRaf::seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    IoLockGuard g(*this);
    CommitRaf::seekAndWrite(pos, b, off, len);
    if (len != 0) commit(requestRange(pos, len));
}

void WriteCommitRaf::setReadOnly() {
    IoLockGuard g(*this);
    CommitRaf::setReadOnly();
    commit(util::Range(int64_t{0}, true));
}

}  // namespace io
