#pragma once
// The value store of the disk file store: rebuilds the file entry of a
// cached file from its record and attaches the file's shared open file, so a
// cached file is read through the same committed-range chain as a running
// download. While the open-file manager still holds the file of a running or
// just-finished download, that chain is used; otherwise (never opened,
// released read-only by a flush, evicted, closed) a new one is made over the
// file with its available bytes committed.
//
// Lock order: this store, the open-file manager, a chain's io lock.

#include "store/TrackingPrimitiveFileEntryStore.h"

#include <filesystem>
#include <memory>
#include <string>

namespace durovoveziz {

class DurovoVezizContext;
class RafManager;

class DurovoVezizPrimitiveFileEntryStore : public store::TrackingPrimitiveFileEntryStore {
public:
    // The context's file-entry factory and open-file manager;
    // platform::NullPointerException when either is missing.
    DurovoVezizPrimitiveFileEntryStore(std::filesystem::path baseDir, std::shared_ptr<EntryStore> entryStore,
                                       const DurovoVezizContext& context);

    const std::shared_ptr<RafManager>& getRafManager() const { return rafManager_; }
    const std::shared_ptr<store::FileEntryFactory>& getFactory() const { return factory_; }
    std::string toString() const override;

    // What a read cache may keep of an entry this store made: over the
    // entry of the file itself, which neither counts as a holder of the file
    // nor holds its shared chain. Empty for an entry of another make.
    static Value keptFormOf(const Value& entry);
    // A new entry of key over a kept form, as readObject would make it now
    // (tracked, over the file's registered chain); empty when the file has
    // no usable chain registered (none, closed, or made read-only), so that
    // only a read through the store makes one, or for another form. Tracker
    // failures pass on.
    Value entryOver(const std::string& key, const Value& kept);

protected:
    // A RafFileEntry over the tracked entry and the shared file; empty
    // without a record. The manager's failures pass on.
    Value readObject(const std::string& key, const std::filesystem::path& file) override;

private:
    const std::shared_ptr<RafManager> rafManager_;
};

}  // namespace durovoveziz
