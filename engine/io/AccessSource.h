#pragma once
// Marks an object whose accessors (the streams it hands out) are counted and
// reported through AccessEvents. Such an object is the key under which
// AccessListeners register, so it is passed around as this interface's
// pointer: registering and firing with the same static type keeps the key the
// same under multiple inheritance.

#include <string>

namespace io {

class AccessSource {
public:
    virtual ~AccessSource() = default;

    // The text an AccessEvent shows for its source; "<class>@<address>"
    // unless the implementation says more about itself. Called on the thread
    // that opens or closes an accessor, while no lock of the tracker is held.
    virtual std::string toString() const;

protected:
    AccessSource() = default;
    AccessSource(const AccessSource&) = default;
    AccessSource& operator=(const AccessSource&) = default;
};

}  // namespace io
