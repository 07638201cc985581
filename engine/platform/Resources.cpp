/*
 * Keeps named byte contents in a vector and answers lookups by scanning it from the front, so
 * insertion order decides which of several equal names wins. Each resource is a span with an
 * optional shared owner: table rows point at memory the store does not own, while added ones hold
 * a shared heap copy. Copying a resource or opening a stream therefore copies no contents.
 * Directories exist only as prefixes of names.
 */
#include "platform/Resources.h"

#include "platform/InputStream.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace platform {

namespace embedded {
// Written by cmake/EmbedResources.cmake into the engine's build.
extern const Resources::Embedded table[];
extern const std::size_t tableSize;
}  // namespace embedded

namespace {

// Reads bytes in place; holds their owner, if any, so that a stream may
// outlive the store it came from.
class ResourceInputStream : public InputStream {
public:
    ResourceInputStream(std::span<const std::uint8_t> bytes, std::shared_ptr<const std::vector<std::uint8_t>> owner)
        : bytes_(bytes), owner_(std::move(owner)) {}

    using InputStream::read;
    int32_t read(std::uint8_t* buf, int32_t off, int32_t len) override {
        // A request for nothing answers 0 even at the end, so -1 is kept for a real request that
        // finds no bytes left.
        if (len <= 0) return 0;
        if (pos_ >= bytes_.size()) return -1;
        size_t n = std::min(static_cast<size_t>(len), bytes_.size() - pos_);
        std::copy_n(bytes_.data() + pos_, n, buf + off);
        pos_ += n;
        return static_cast<int32_t>(n);
    }
    int64_t skip(int64_t n) override {
        if (n <= 0) return 0;
        // pos_ never passes the end, so the subtraction cannot wrap, and n is positive here, so
        // the unsigned cast keeps its value.
        size_t step = std::min(static_cast<uint64_t>(n), static_cast<uint64_t>(bytes_.size() - pos_));
        pos_ += step;
        return static_cast<int64_t>(step);
    }
    int32_t available() override {
        return static_cast<int32_t>(
            std::min<size_t>(bytes_.size() - pos_, static_cast<size_t>(std::numeric_limits<int32_t>::max())));
    }
    bool markSupported() override { return true; }
    // The read limit is ignored, as the bytes stay in memory and a mark cannot expire. Without a
    // mark, reset goes back to the start because mark_ begins at 0.
    void mark(int32_t) override { mark_ = pos_; }
    void reset() override { pos_ = mark_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::shared_ptr<const std::vector<std::uint8_t>> owner_;
    size_t pos_ = 0;
    size_t mark_ = 0;
};

}  // namespace

std::shared_ptr<InputStream> Resources::Resource::openStream() const {
    return std::make_shared<ResourceInputStream>(bytes_, owner_);
}

const Resources& Resources::getEngineResources() {
    // Leaked on purpose: streams and threads may use it while the process exits.
    static const Resources* engine = new Resources(fromTable(embedded::table, embedded::tableSize));
    return *engine;
}

Resources Resources::fromTable(const Embedded* table, std::size_t count) {
    Resources store;
    store.resources_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Resource r;
        r.name_ = table[i].name;
        // owner_ stays null here, so the table's memory must also outlast resources and streams
        // taken from the store, not just the store itself.
        r.bytes_ = {table[i].data, table[i].size};
        store.resources_.push_back(std::move(r));
    }
    return store;
}

void Resources::add(std::string name, std::string_view bytes) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    Resource r;
    r.name_ = std::move(name);
    // The span must be taken before owner is moved away on the next line. It points into the
    // shared vector's own heap memory, so it stays valid when resources_ grows or the Resource is
    // copied.
    r.bytes_ = {owner->data(), owner->size()};
    r.owner_ = std::move(owner);
    resources_.push_back(std::move(r));
}

void Resources::addAll(const Resources& other) {
    // Copy first: other may be this store.
    std::vector<Resource> copy = other.resources_;
    // The copies share their owners with the other store, so added bytes live until the last
    // holder goes. Adding a store to itself doubles its entries.
    resources_.insert(resources_.end(), copy.begin(), copy.end());
}

std::vector<Resources::Resource> Resources::getResources(const std::string& name) const {
    std::vector<Resource> found;
    for (const auto& r : resources_) {
        if (r.name_ == name) found.push_back(r);
    }
    return found;
}

std::optional<Resources::Resource> Resources::getResource(const std::string& name) const {
    for (const auto& r : resources_) {
        if (r.name_ == name) return r;
    }
    return std::nullopt;
}

bool Resources::contains(const std::string& name) const { return getResource(name).has_value(); }

std::shared_ptr<InputStream> Resources::openStream(const std::string& name) const {
    auto r = getResource(name);
    return r ? r->openStream() : nullptr;
}

std::optional<std::vector<std::uint8_t>> Resources::getBytes(const std::string& name) const {
    auto r = getResource(name);
    if (!r) return std::nullopt;
    auto bytes = r->getBytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::string Resources::directoryPrefix(const std::string& directory) {
    // The closing "/" keeps "lib" from matching "library/x". Empty text stays empty and so is a
    // prefix of every name.
    if (directory.empty() || directory.back() == '/') return directory;
    return directory + "/";
}

std::vector<std::string> Resources::list(const std::string& directory) const {
    std::string prefix = directoryPrefix(directory);
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const auto& r : resources_) {
        // The strict size test leaves out a name equal to the prefix: for "lib", "lib/a" is listed
        // but "lib/" is not. The insert comes last, so that only matching names enter seen, and it
        // fails for a name already listed.
        if (r.name_.size() > prefix.size() && r.name_.compare(0, prefix.size(), prefix) == 0 &&
            seen.insert(r.name_).second) {
            names.push_back(r.name_);
        }
    }
    return names;
}

bool Resources::containsDirectory(const std::string& directory) const {
    std::string prefix = directoryPrefix(directory);
    // The same test as in list, but it stops at the first match and builds no names.
    return std::any_of(resources_.begin(), resources_.end(), [&](const Resource& r) {
        return r.name_.size() > prefix.size() && r.name_.compare(0, prefix.size(), prefix) == 0;
    });
}

}  // namespace platform
