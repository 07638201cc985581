#pragma once
// A store of file entries over a base directory, one content file per key
// (the key's path below the base directory, with the file-per-key store's
// rules for keys). The values are not written: a content file already exists
// when its entry is put, and its entry record lives in the object store. get
// rebuilds the entry from the record of the key in entryStore (in the disk
// cache the very record store the object store writes) through the factory.
//
// readObject, writeObject and deleteObject are the per-file steps that
// subclasses replace. Every operation holds the store's monitor.

#include "platform/Monitor.h"
#include "store/FileEntry.h"
#include "store/FileEntryFactory.h"
#include "store/ObjectStore.h"
#include "store/PrimitiveStore.h"

#include <filesystem>
#include <memory>
#include <string>

namespace store {

class PrimitiveFileEntryStore : public virtual PrimitiveStore<FileEntry> {
public:
    using EntryStore = PrimitiveStore<const ObjectStoreEntry>;

    // Creates baseDir with its parents when missing (platform::IOException
    // "Unable to create " + baseDir when that fails); platform::IOException
    // "baseDir not a directory: " + baseDir when it is something else.
    PrimitiveFileEntryStore(std::filesystem::path baseDir, std::shared_ptr<EntryStore> entryStore,
                            std::shared_ptr<FileEntryFactory> factory);
    ~PrimitiveFileEntryStore() override;

    // Nothing to release: the record store belongs to the object store.
    void close() override;
    // Whether the key's content file exists.
    bool containsKey(const std::string& key) override;
    Value get(const std::string& key) override;
    void put(const std::string& key, Value value) override;
    // Deletes the key's content file when there is one (deleteObject).
    void remove(const std::string& key) override;
    std::string toString() const override;

    const std::filesystem::path& getBaseDir() const;
    // The content file of a key; platform::IllegalArgumentException for a
    // key that names no file below the base directory.
    std::filesystem::path fileOf(const std::string& key) const;

protected:
    // Removes the file (a link as a link).
    virtual void deleteObject(const std::string& key, const std::filesystem::path& file);
    // The entry rebuilt from the key's record: the available bytes and the
    // file size from the record's attributes (an empty set and -1 when
    // absent), whether the file exists or not. Empty when there is no record;
    // platform::IOException when an attribute holds the wrong kind of value.
    virtual Value readObject(const std::string& key, const std::filesystem::path& file);
    // Writes nothing. platform::IllegalArgumentException "Value should be a
    // FileEntry : key=" ... for a missing value.
    virtual void writeObject(const std::string& key, const Value& value, const std::filesystem::path& file);

    const std::shared_ptr<EntryStore> entryStore_;
    const std::shared_ptr<FileEntryFactory> factory_;
    platform::Monitor lock_;

private:
    class KeyFiles;
    const std::unique_ptr<KeyFiles> files_;
};

}  // namespace store
