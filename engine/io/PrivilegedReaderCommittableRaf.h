#pragma once
// A committed-bytes file whose privileged readers may read bytes that are not
// committed yet: a reading thread that carries this file's key reads straight
// from the link, every other reader waits for commits. The downloader hands
// the key to the content verifier so that its thread can check bytes before
// they are verified.

#include "io/CommittableRaf.h"

#include <memory>

namespace io {

class PrivilegedReaderCommittableRaf : public virtual CommittableRaf {
public:
    // This file's key; opaque, compared only by identity.
    virtual std::shared_ptr<const void> getKey() = 0;
};

}  // namespace io
