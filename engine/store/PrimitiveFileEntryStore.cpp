/*
 * Maps keys to content files on disk and rebuilds the entry describing each file from a record
 * held in a second store. Key lookup and directory setup are delegated to a nested file-per-key
 * store, while get reads the record and passes its attributes to the factory. The public
 * operations that touch a file or record take the monitor first and then call the overridable
 * per-file steps, so overrides run with it held. File and record are independent: containsKey
 * looks only at the file, get only at the record.
 */
#include "store/PrimitiveFileEntryStore.h"

#include "platform/Exception.h"
#include "store/FileStore.h"
#include "store/PrimitiveFileStore.h"

#include <system_error>
#include <utility>
#include <variant>

namespace fs = std::filesystem;

namespace store {

// The file-per-key store supplies the base directory's preparation and the
// mapping from key to file, so that both kinds of store accept the same keys.
class PrimitiveFileEntryStore::KeyFiles : public PrimitiveFileStore {
public:
    explicit KeyFiles(fs::path baseDir) : PrimitiveFileStore(std::move(baseDir)) {}
    using PrimitiveFileStore::fileOf;
};

PrimitiveFileEntryStore::PrimitiveFileEntryStore(fs::path baseDir, std::shared_ptr<EntryStore> entryStore,
                                                 std::shared_ptr<FileEntryFactory> factory)
    : entryStore_(std::move(entryStore)), factory_(std::move(factory)), files_(std::make_unique<KeyFiles>(baseDir)) {
    // The initialisers have run by now, so the base directory is already prepared when a null
    // argument is rejected.
    if (!entryStore_) throw platform::NullPointerException("entryStore");
    if (!factory_) throw platform::NullPointerException("factory");
}

// Defined here because unique_ptr can only destroy KeyFiles where that class is complete.
PrimitiveFileEntryStore::~PrimitiveFileEntryStore() = default;

void PrimitiveFileEntryStore::close() {}

bool PrimitiveFileEntryStore::containsKey(const std::string& key) {
    platform::Synchronized sync(lock_);
    std::error_code ec;
    // Follows links, so a link to a missing target counts as absent, as does a lookup that fails
    // with an error.
    return fs::exists(fileOf(key), ec);
}

PrimitiveFileEntryStore::Value PrimitiveFileEntryStore::get(const std::string& key) {
    platform::Synchronized sync(lock_);
    return readObject(key, fileOf(key));
}

void PrimitiveFileEntryStore::put(const std::string& key, Value value) {
    platform::Synchronized sync(lock_);
    // fileOf runs before writeObject, so a bad key is reported ahead of a null value.
    writeObject(key, value, fileOf(key));
}

void PrimitiveFileEntryStore::remove(const std::string& key) {
    platform::Synchronized sync(lock_);
    const fs::path file = fileOf(key);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link is still deleted although
    // containsKey reports false for it. The record in entryStore_ stays, and get can still return
    // an entry afterwards.
    if (fs::exists(fs::symlink_status(file, ec))) deleteObject(key, file);
}

std::string PrimitiveFileEntryStore::toString() const {
    return "PrimitiveFileEntryStore[" + getBaseDir().string() + "]";
}

const fs::path& PrimitiveFileEntryStore::getBaseDir() const { return files_->getBaseDir(); }

fs::path PrimitiveFileEntryStore::fileOf(const std::string& key) const { return files_->fileOf(key); }

void PrimitiveFileEntryStore::deleteObject(const std::string& /*key*/, const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

PrimitiveFileEntryStore::Value PrimitiveFileEntryStore::readObject(const std::string& key, const fs::path& file) {
    const std::shared_ptr<const ObjectStoreEntry> record = entryStore_->get(key);
    if (!record) return Value();
    util::RangeSet available;
    // A record without attributes keeps these defaults, giving the factory an empty set and -1.
    int64_t size = -1;
    if (const ObjectStoreEntry::AttributeMap attributes = record->getAttributes()) {
        if (auto a = attributes->find(FileStore::AVAILABLE_BYTES_ATTRIBUTE); a != attributes->end()) {
            // get_if yields null for another alternative, which lets the error name the key
            // instead of surfacing as bad_variant_access.
            const auto* set = std::get_if<util::RangeSet>(&a->second);
            if (!set)
                throw platform::IOException(std::string("Attribute ") + FileStore::AVAILABLE_BYTES_ATTRIBUTE +
                                            " is not a range set: key=" + key);
            // Copied because the record is const and shared; the local copy can then be moved into
            // the factory.
            available = *set;
        }
        if (auto s = attributes->find(FileStore::FILE_SIZE_ATTRIBUTE); s != attributes->end()) {
            const auto* n = std::get_if<int64_t>(&s->second);
            if (!n)
                throw platform::IOException(std::string("Attribute ") + FileStore::FILE_SIZE_ATTRIBUTE +
                                            " is not a number: key=" + key);
            size = *n;
        }
    }
    return factory_->createFileEntry(file, std::move(available), size);
}

void PrimitiveFileEntryStore::writeObject(const std::string& key, const Value& value, const fs::path& file) {
    if (!value)
        throw platform::IllegalArgumentException("Value should be a FileEntry : key=" + key +
                                                 ", value=null, f=" + file.string());
}

}  // namespace store
