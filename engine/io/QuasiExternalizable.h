#pragma once
// A record that writes itself to and reads itself from the engine's record
// streams. The record's bytes are exactly what writeExternal writes: no type
// name or length goes with them, so a reader must know the type and name it
// to its CustomInputStream (setClassName). A type that is read back must be
// creatable without arguments and registered by name with
// QuasiExternalizableRegistry (CustomInputStream.h); nothing else can be
// created from stored data.

namespace io {

class CustomInputStream;
class CustomOutputStream;

class QuasiExternalizable {
public:
    virtual ~QuasiExternalizable() = default;

    // Failures are platform::IOException.
    virtual void writeExternal(CustomOutputStream& out) const = 0;
    virtual void readExternal(CustomInputStream& in) = 0;
};

}  // namespace io
