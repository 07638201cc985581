#pragma once
// A decorator whose link (the member below it in the chain) can be read and
// replaced, until I/O has gone through it.

#include "io/Raf.h"

#include <memory>

namespace io {

class ChainableRaf : public virtual Raf {
public:
    // The member below this one.
    virtual std::shared_ptr<Raf> getLink() const = 0;
    // The link when it is itself a ChainableRaf, else empty.
    virtual std::shared_ptr<ChainableRaf> getChainableLink() const = 0;
    // Replaces the link.
    virtual void changeLink(std::shared_ptr<Raf> link) = 0;
    // Puts the decorator between this member and its link.
    virtual void insertLink(std::shared_ptr<ChainableRaf> decorator) = 0;
    // Takes the link out of the chain (this member then links to the link's
    // own link) and returns it.
    virtual std::shared_ptr<ChainableRaf> removeLink() = 0;
    // The lock that guards changes of the chain.
    virtual std::shared_ptr<platform::Monitor> getChainLock() = 0;
};

}  // namespace io
