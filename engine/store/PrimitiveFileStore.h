#pragma once
// The bottom store that keeps each value in a file of its own, named by the
// key below a base directory (a key with separators names a file in a
// subdirectory, created on write). A file holds exactly the value's record
// form (io::QuasiExternalizable), nothing before or after it.
//
// Keys come from outside (URLs, names): an absolute key, an empty one, or one
// with a ".." element is refused with platform::IllegalArgumentException, so
// no key names a file outside the base directory. A value is written to a
// sibling temporary file, synced and renamed over the key's file, so a failed
// or interrupted put leaves the old file whole. Files are read through
// io::CustomInputStream, which creates only registered record types and
// refuses the generic object-serialization format (AC ED).
//
// writeObject, readObject and deleteObject are the per-file steps that
// subclasses replace; get, put and remove always go through them.

#include "io/QuasiExternalizable.h"
#include "platform/Monitor.h"
#include "store/PrimitiveStore.h"

#include <atomic>
#include <filesystem>
#include <string>

namespace store {

class PrimitiveFileStore : public virtual PrimitiveStore<io::QuasiExternalizable> {
public:
    // Creates baseDir with its parents when missing (platform::IOException
    // "Unable to create " + baseDir when that fails); platform::IOException
    // "baseDir not a directory: " + baseDir when it is something else.
    // className names the registered record type that files are read as.
    explicit PrimitiveFileStore(std::filesystem::path baseDir, std::string className = {});

    // Nothing to release; the store stays usable.
    void close() override;
    bool containsKey(const std::string& key) override;
    // The key's file read back; the file layer's platform::FileNotFoundException
    // when there is none (not an empty value).
    Value get(const std::string& key) override;
    // platform::IOException "obj must be an instance of QuasiExternalizable."
    // for an empty value, with the old file untouched.
    void put(const std::string& key, Value value) override;
    void remove(const std::string& key) override;
    std::string toString() const override;

    const std::filesystem::path& getBaseDir() const { return baseDir_; }
    const std::string& getClassName() const { return className_; }

protected:
    // The file of a key, or the refusal described above.
    std::filesystem::path fileOf(const std::string& key) const;

    // Removes the file; a symbolic link is removed as a link, never what it
    // points to. The result is not tested.
    virtual void deleteObject(const std::string& key, const std::filesystem::path& file);
    virtual Value readObject(const std::string& key, const std::filesystem::path& file);
    virtual void writeObject(const std::string& key, const Value& value, const std::filesystem::path& file);

    platform::Monitor lock_;

private:
    const std::filesystem::path baseDir_;
    const std::string className_;
    std::atomic<uint64_t> tempCounter_{0};
};

}  // namespace store
