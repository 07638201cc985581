#pragma once
// The common base of the source markers (DownloadSource, ConnectSource, ...).
//
// A source is registered and found by its identity, the address of its
// complete object, not by the address of whichever marker it was passed as: a
// download client that is a DownloadSource, a ConnectSource and a
// VerificationSource is one source, and a snarf event whose base event carries
// its DownloadSource still reaches the listeners registered for it as a
// SnarfSource. The identity is that of the most derived class whose
// constructor has run, so a source registers listeners for itself only once
// it is fully built, or from its most derived constructor.

#include <string>

namespace kelvra::event {

class EventSource {
public:
    virtual ~EventSource() = default;

    // The key under which listeners are registered for this source.
    const void* identity() const { return dynamic_cast<const void*>(this); }
    // The identity of a source, or null for none.
    static const void* identityOf(const EventSource* source) { return source ? source->identity() : nullptr; }

    // The source's part of an event's text form; "<class>@<address>" unless a
    // source says more. A refused fire builds its message with the
    // dispatcher's lock held, so this must not take a lock that some thread
    // holds while it fires, unless every fire with this source is made under
    // that lock (as the range bookkeeping does with its own).
    virtual std::string toString() const;

protected:
    EventSource() = default;
    EventSource(const EventSource&) = default;
    EventSource& operator=(const EventSource&) = default;
};

}  // namespace kelvra::event
