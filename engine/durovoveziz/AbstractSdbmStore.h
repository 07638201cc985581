#pragma once
// The common part of the two key/value stores over one page database
// (8 KiB pages) in a directory: opening it, and every operation but get and
// put, each one call of the database under the store's lock (the database
// takes its own lock inside).
//
// The database's files are name + ".dir" and name + ".pag" in baseDir; a
// missing baseDir is created with its parents. Keys are the text's bytes as
// they stand.

#include "platform/Exception.h"
#include "platform/Monitor.h"
#include "sdbm/EightKibiSdbm.h"
#include "store/IndexedPrimitiveStore.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace durovoveziz {

template <typename V>
class AbstractSdbmStore : public store::IndexedPrimitiveStore<V> {
public:
    using KeySet = typename store::IndexedPrimitiveStore<V>::KeySet;

    // platform::IOException "baseDir not a directory: " + baseDir when it is
    // something else, "Unable to create " + baseDir when it cannot be made;
    // the database's failures when its files cannot be opened or created.
    AbstractSdbmStore(std::filesystem::path baseDir, std::string name)
        : baseDir_(std::move(baseDir)), name_(std::move(name)) {
        std::error_code ec;
        if (std::filesystem::exists(baseDir_, ec)) {
            if (!std::filesystem::is_directory(baseDir_, ec))
                throw platform::IOException("baseDir not a directory: " + baseDir_.string());
        } else {
            std::filesystem::create_directories(baseDir_, ec);
            if (!std::filesystem::is_directory(baseDir_, ec))
                throw platform::IOException("Unable to create " + baseDir_.string());
        }
        index_ = std::make_unique<sdbm::EightKibiSdbm>(baseDir_, name_, "rw");
    }

    void close() override {
        platform::Synchronized sync(lock_);
        index_->close();
    }
    bool containsKey(const std::string& key) override {
        platform::Synchronized sync(lock_);
        return index_->containsKey(key);
    }
    // Every key, in page order.
    KeySet keySetClone() override {
        platform::Synchronized sync(lock_);
        KeySet keys;
        auto it = index_->keys();
        while (it.hasMoreElements()) keys.insert(it.nextElement());
        return keys;
    }
    // May start a compaction of the database.
    KeySet randomKeySetClone(int32_t n) override {
        platform::Synchronized sync(lock_);
        return index_->randomKeySetClone(n);
    }
    // Removing an absent key is not an error.
    void remove(const std::string& key) override {
        platform::Synchronized sync(lock_);
        index_->remove(key);
    }
    int32_t size() override {
        platform::Synchronized sync(lock_);
        return index_->size();
    }

    const std::filesystem::path& getBaseDir() const { return baseDir_; }
    const std::string& getName() const { return name_; }
    std::string toString() const override { return (baseDir_ / name_).string(); }

protected:
    static std::span<const uint8_t> bytesOf(const std::string& text) {
        return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
    }

    platform::Monitor lock_;
    std::unique_ptr<sdbm::EightKibiSdbm> index_;

private:
    const std::filesystem::path baseDir_;
    const std::string name_;
};

}  // namespace durovoveziz
