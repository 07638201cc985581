/*
 * Gives store tests a value that can go through a file and back: record() builds one as the shared
 * base pointer, as() turns a fetched one back for comparison, and registered() enters its factory
 * under the class name.
 */
#pragma once
// A small record type for the store tests: a text and a number, registered
// under "test.store.TestRecord".

#include "io/CustomInputStream.h"
#include "io/CustomOutputStream.h"
#include "io/QuasiExternalizable.h"

#include <cstdint>
#include <memory>
#include <string>

namespace storetest {

struct TestRecord : io::QuasiExternalizable {
    static constexpr const char* CLASS_NAME = "test.store.TestRecord";

    TestRecord() = default;
    TestRecord(std::string t, int64_t n) : text(std::move(t)), number(n) {}

    // Fields carry no tags, so readExternal must take them in this same order: text, then number.
    void writeExternal(io::CustomOutputStream& out) const override {
        out.writeUTF(text);
        out.writeLong(number);
    }
    void readExternal(io::CustomInputStream& in) override {
        text = in.readUTF();
        number = in.readLong();
    }
    bool operator==(const TestRecord& o) const { return text == o.text && number == o.number; }

    std::string text;
    int64_t number = 0;
};

inline std::shared_ptr<io::QuasiExternalizable> record(std::string text, int64_t n) {
    return std::make_shared<TestRecord>(std::move(text), n);
}

// The reference points into the object that value shares, so it must not outlive the last owner;
// another record type throws std::bad_cast.
inline const TestRecord& as(const std::shared_ptr<io::QuasiExternalizable>& value) {
    return dynamic_cast<const TestRecord&>(*value);
}

// The static registers once per program, however many tests ask.
inline bool registered() {
    static const bool done = io::QuasiExternalizableRegistry::registerType(
        TestRecord::CLASS_NAME, [] { return std::make_shared<TestRecord>(); });
    return done || io::QuasiExternalizableRegistry::isRegistered(TestRecord::CLASS_NAME);
}

}  // namespace storetest
