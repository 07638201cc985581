#pragma once
// A store of named resources: byte contents under relative names such as
// "lib/native.properties" or "static/proxy.pac", with "/" between elements.
//
// The engine's own store (getEngineResources) is built into the library: the
// build turns the static directory, the native library list and the native
// support libraries into a table compiled into the engine, so nothing is read
// from the source tree at run time and the bytes live as long as the process.
//
// A store may hold several resources of one name (a store combined from
// several sets); lookups see them in the order they were added, and the plain
// lookups answer with the first. A store is safe for concurrent readers;
// adding while others read is not.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class InputStream;

class Resources {
public:
    // One row of a generated table.
    struct Embedded {
        const char* name;
        const std::uint8_t* data;
        std::size_t size;
    };

    // One resource. The bytes stay valid while the Resource (or the store it
    // came from) lives.
    class Resource {
    public:
        const std::string& getName() const { return name_; }
        std::span<const std::uint8_t> getBytes() const { return bytes_; }
        std::string_view getText() const {
            return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
        }
        // A fresh stream over the bytes.
        std::shared_ptr<InputStream> openStream() const;

    private:
        friend class Resources;
        std::string name_;
        std::span<const std::uint8_t> bytes_;
        // Null for bytes built into the library.
        std::shared_ptr<const std::vector<std::uint8_t>> owner_;
    };

    Resources() = default;

    // The store built into the engine library.
    static const Resources& getEngineResources();

    // A store over a generated table; the bytes are not copied and must
    // outlive the store.
    static Resources fromTable(const Embedded* table, std::size_t count);

    // Adds a resource after those held; the bytes are copied.
    void add(std::string name, std::string_view bytes);
    // Adds every resource of the other store after those held.
    void addAll(const Resources& other);

    // Every resource of exactly this name, in order.
    std::vector<Resource> getResources(const std::string& name) const;
    // The first resource of the name.
    std::optional<Resource> getResource(const std::string& name) const;
    bool contains(const std::string& name) const;
    // A stream over the first resource of the name; null when there is none.
    std::shared_ptr<InputStream> openStream(const std::string& name) const;
    // A copy of the first resource's bytes.
    std::optional<std::vector<std::uint8_t>> getBytes(const std::string& name) const;

    // The names of every resource below the directory, at any depth, each
    // once, in the store's order. The directory is given with or without its
    // trailing "/"; the empty text lists everything.
    std::vector<std::string> list(const std::string& directory) const;
    // Whether some resource lies below the directory.
    bool containsDirectory(const std::string& directory) const;

    std::size_t size() const { return resources_.size(); }

private:
    static std::string directoryPrefix(const std::string& directory);

    std::vector<Resource> resources_;
};

}  // namespace platform
