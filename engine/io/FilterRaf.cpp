/*
 * Passes operations down to the next Raf of the chain while holding the io lock which that Raf
 * handed out. setRaf replaces the link and its lock, so callers lock through IoLockGuard, which
 * copes with a swap made while it waits. Reads, writes, renames and setReadOnly mark I/O as
 * occured before forwarding; changeLink, insertLink and removeLink refuse once isIoOccured()
 * holds, so a chain has to be assembled before it is used.
 */
#include "io/FilterRaf.h"

#include "platform/Exception.h"
#include "platform/Monitor.h"

#include <utility>

namespace io {

FilterRaf::IoLockGuard::IoLockGuard(const FilterRaf& raf) {
    for (;;) {
        std::shared_ptr<platform::Monitor> lock = raf.lock_.load(std::memory_order_acquire);
        lock->lock();
        // A link change may have replaced lock_ while this thread waited. The old monitor would
        // then not exclude holders of the new one, so it is released and the loop starts over.
        if (raf.lock_.load(std::memory_order_acquire) == lock) {
            lock_ = std::move(lock);
            return;
        }
        lock->unlock();
    }
}

// Releases the monitor that was locked, not the current lock_, which changeLink or removeLink may
// have replaced during the guard's life.
FilterRaf::IoLockGuard::~IoLockGuard() { lock_->unlock(); }

FilterRaf::FilterRaf(std::shared_ptr<Raf> raf) { FilterRaf::setRaf(std::move(raf)); }

void FilterRaf::setRaf(std::shared_ptr<Raf> raf) {
    if (!raf) throw platform::NullPointerException("raf");
    // Fetched before raf is moved from, and checked before either store, so a refused link leaves
    // the old pair in place.
    std::shared_ptr<platform::Monitor> lock = raf->getIoLock();
    if (!lock) throw platform::NullPointerException("io lock of " + raf->toString());
    raf_.store(std::move(raf), std::memory_order_release);
    // Stored last: a guard that sees the new lock also sees the new link.
    lock_.store(std::move(lock), std::memory_order_release);
}

std::string FilterRaf::toString() const { return link()->toString(); }

void FilterRaf::setReadOnly() {
    IoLockGuard g(*this);
    setIoOccured();
    link()->setReadOnly();
    // Set only once the link has accepted the change; if it throws, getMode goes on asking the
    // link.
    cachedReadOnly_.store(true, std::memory_order_release);
}

void FilterRaf::setLength(int64_t newLength) {
    IoLockGuard g(*this);
    link()->setLength(newLength);
}

void FilterRaf::seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    IoLockGuard g(*this);
    setIoOccured();
    link()->seekAndWrite(pos, b, off, len);
}

void FilterRaf::seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    IoLockGuard g(*this);
    setIoOccured();
    link()->seekAndReadFully(pos, b, off, len);
}

int32_t FilterRaf::seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    IoLockGuard g(*this);
    setIoOccured();
    return link()->seekAndRead(pos, b, off, len);
}

void FilterRaf::renameTo(const std::filesystem::path& dest) {
    IoLockGuard g(*this);
    setIoOccured();
    link()->renameTo(dest);
}

int64_t FilterRaf::length() {
    IoLockGuard g(*this);
    return link()->length();
}

bool FilterRaf::isClosed() {
    IoLockGuard g(*this);
    return link()->isClosed();
}

std::string FilterRaf::getMode() {
    if (cachedReadOnly_.load(std::memory_order_acquire)) return "r";
    IoLockGuard g(*this);
    return link()->getMode();
}

std::shared_ptr<platform::Monitor> FilterRaf::getIoLock() { return lock_.load(std::memory_order_acquire); }

std::shared_ptr<platform::Monitor> FilterRaf::getChainLock() { return getIoLock(); }

std::optional<std::filesystem::path> FilterRaf::getFile() {
    IoLockGuard g(*this);
    return link()->getFile();
}

void FilterRaf::deleteOnClose() {
    IoLockGuard g(*this);
    link()->deleteOnClose();
}

void FilterRaf::close() {
    IoLockGuard g(*this);
    link()->close();
}

std::shared_ptr<Raf> FilterRaf::getLink() const { return link(); }

// Null when the link is not a ChainableRaf, which removeLink reports as an IllegalStateException.
std::shared_ptr<ChainableRaf> FilterRaf::getChainableLink() const {
    return std::dynamic_pointer_cast<ChainableRaf>(link());
}

void FilterRaf::changeLink(std::shared_ptr<Raf> newLink) {
    IoLockGuard g(*this);
    if (isIoOccured())
        throw platform::UnsupportedOperationException("Links cannot be changed once I/O has occured");
    if (!newLink) throw platform::NullPointerException("link");
    const std::shared_ptr<platform::Monitor> newLock = newLink->getIoLock();
    // Held along with the old lock, so a thread that picks up the new lock as soon as it is
    // published still waits until the swap is complete.
    platform::Synchronized sync(*newLock);
    setRaf(std::move(newLink));
}

void FilterRaf::insertLink(std::shared_ptr<ChainableRaf> decorator) {
    IoLockGuard g(*this);
    if (isIoOccured())
        throw platform::UnsupportedOperationException("Links cannot be inserted once I/O has occured");
    if (!decorator) throw platform::NullPointerException("decorator");
    const std::shared_ptr<Raf> oldLink = link();
    const std::shared_ptr<platform::Monitor> oldLock = oldLink->getIoLock();
    platform::Synchronized syncOld(*oldLock);
    const std::shared_ptr<platform::Monitor> chainLock = decorator->getChainLock();
    platform::Synchronized syncDecorator(*chainLock);
    // The decorator is joined to the old link first, so A -> C becomes A -> B -> C without A ever
    // leading to a B that does not yet reach C. If this call throws, A is unchanged. Both
    // changeLink calls lock monitors already held here, which relies on the monitor being
    // reentrant.
    decorator->changeLink(oldLink);
    changeLink(decorator);
}

std::shared_ptr<ChainableRaf> FilterRaf::removeLink() {
    IoLockGuard g(*this);
    if (isIoOccured())
        throw platform::UnsupportedOperationException("Links cannot be removed once I/O has occured");
    std::shared_ptr<ChainableRaf> removed = getChainableLink();
    if (!removed) throw platform::IllegalStateException("Link is not chainable: " + link()->toString());
    std::shared_ptr<Raf> below = removed->getLink();
    const std::shared_ptr<platform::Monitor> belowLock = below->getIoLock();
    platform::Synchronized sync(*belowLock);
    // A -> B -> C becomes A -> C; B is returned with its own link to C untouched.
    setRaf(std::move(below));
    return removed;
}

}  // namespace io
