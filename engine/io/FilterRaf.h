#pragma once
// The decorator base: a Raf that holds another Raf (its link), forwards every
// operation to it under the chain's io lock, and shares that lock.
//
// The link may be changed, or a decorator inserted below this one, until the
// first read, write, rename or setReadOnly has gone through this decorator;
// from then on the chain below it is fixed. The decorator owns its link:
// closing it closes the link.

#include "io/AbstractRaf.h"
#include "io/ChainableRaf.h"

#include <atomic>
#include <memory>
#include <string>

namespace platform {
class Monitor;
}

namespace io {

class FilterRaf : public AbstractRaf, public ChainableRaf {
public:
    // Adopts the link and its io lock as setRaf does. The base constructor
    // cannot reach a subclass's setRaf override, so a subclass that refuses
    // some links checks the link given here in its own constructor as well.
    // platform::NullPointerException for an empty link.
    explicit FilterRaf(std::shared_ptr<Raf> raf);
    ~FilterRaf() override = default;
    FilterRaf(const FilterRaf&) = delete;
    FilterRaf& operator=(const FilterRaf&) = delete;

    // The link's text.
    std::string toString() const override;

    void setReadOnly() override;
    void setLength(int64_t newLength) override;
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override;
    void seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    int32_t seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    void renameTo(const std::filesystem::path& dest) override;
    int64_t length() override;
    bool isClosed() override;
    // "r" without taking the lock once setReadOnly has gone through here.
    std::string getMode() override;
    std::shared_ptr<platform::Monitor> getIoLock() override;
    std::optional<std::filesystem::path> getFile() override;
    void deleteOnClose() override;
    void close() override;

    // Stores the link and takes its io lock as this member's own. Takes no
    // lock itself: callers other than the constructor hold the io locks.
    // Overridable so that a subclass can refuse links.
    virtual void setRaf(std::shared_ptr<Raf> raf);

    // Makes the chain this -> decorator -> old link. Fails with
    // platform::UnsupportedOperationException "Links cannot be inserted once
    // I/O has occured" (and the decorator's own changeLink failure when I/O
    // went through it); the chain is then unchanged.
    void insertLink(std::shared_ptr<ChainableRaf> decorator) override;
    std::shared_ptr<Raf> getLink() const override;
    std::shared_ptr<ChainableRaf> getChainableLink() const override;
    // The same object as getIoLock.
    std::shared_ptr<platform::Monitor> getChainLock() override;
    // Fails with platform::UnsupportedOperationException "Links cannot be
    // changed once I/O has occured".
    void changeLink(std::shared_ptr<Raf> link) override;
    // Links this member to its link's link and returns the removed link,
    // which still points below (the caller decides what becomes of it).
    // platform::UnsupportedOperationException once I/O has occurred,
    // platform::IllegalStateException when the link is not chainable.
    std::shared_ptr<ChainableRaf> removeLink() override;

protected:
    // Holds the chain's io lock for a scope. The lock is read again once it
    // is held: a link change between reading and taking it may have moved
    // the chain to another lock, which is then taken instead. So whoever
    // holds the guard holds the lock that the link is changed under.
    class IoLockGuard {
    public:
        explicit IoLockGuard(const FilterRaf& raf);
        ~IoLockGuard();
        IoLockGuard(const IoLockGuard&) = delete;
        IoLockGuard& operator=(const IoLockGuard&) = delete;
        platform::Monitor& monitor() const { return *lock_; }

    private:
        std::shared_ptr<platform::Monitor> lock_;
    };

    // The link; stable while the io lock is held.
    std::shared_ptr<Raf> link() const { return raf_.load(std::memory_order_acquire); }
    // getMode() == "r" for a caller that holds the io lock already: the lock
    // is not taken a second time on the way down.
    bool isReadOnlyHeld() const {
        return cachedReadOnly_.load(std::memory_order_acquire) || link()->getMode() == "r";
    }
    bool isIoOccured() const { return ioOccured_.load(std::memory_order_acquire); }
    void setIoOccured() { ioOccured_.store(true, std::memory_order_release); }

private:
    // Both read without the lock by other members, hence atomic.
    std::atomic<std::shared_ptr<platform::Monitor>> lock_;
    std::atomic<std::shared_ptr<Raf>> raf_;
    std::atomic<bool> cachedReadOnly_{false};
    std::atomic<bool> ioOccured_{false};
};

}  // namespace io
