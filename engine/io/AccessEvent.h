#pragma once
// An accessor (a stream handed out by an InputStreamTracker) of an
// AccessSource was opened or closed.
//
// Both objects are identities, not owners: the event may be delivered after
// the accessor is gone (a stream that was dropped without close), so the texts
// of both are taken when the event is made. The source is the key of the
// listeners' registration; getSource may be followed only while the source's
// owner lives, which the tracker's owner ensures by outliving its readers.

#include "util/EventObject.h"

#include <string>

namespace io {

class AccessSource;

class AccessEvent : public util::EventObject {
public:
    // Fails with platform::IllegalArgumentException "null source". The
    // source's text is read here (AccessSource::toString).
    AccessEvent(const AccessSource* source, const void* accessor, std::string accessorText);

    // Hides EventObject::getSource with the typed source; both are the same address.
    const AccessSource* getSource() const { return source_; }
    const void* getAccessor() const { return accessor_; }

    // "AccessEvent[source=<source>,accessor=<accessor>]"
    std::string toString() const override;

private:
    const AccessSource* source_;
    const void* accessor_;
    std::string sourceText_;
    std::string accessorText_;
};

}  // namespace io
