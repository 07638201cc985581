/*
 * Works as an enumeration whose values carry a name: the private constructor keeps other code from
 * making new values, while copies can be passed around freely. Equality and std::hash both go by
 * the id alone, so equal values hash alike and the type can key unordered containers.
 */
#pragma once
// The kind of a byte source of a download. A closed set of seven constants,
// told apart by their id; the text form is the name.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kelvrautil {

class DataSourceType {
public:
    // Declared here but defined below the class, because the type is still incomplete at this
    // point and can't be constructed yet.
    static const DataSourceType AUTHORITY;
    static const DataSourceType METADATA;
    static const DataSourceType EXTERNAL_MIRROR;
    static const DataSourceType VRELL_MIRROR;
    static const DataSourceType CONTENT_VERIFICATION;
    static const DataSourceType LAN_PEER;
    static const DataSourceType WAN_PEER;

    constexpr int32_t getId() const { return id_; }
    constexpr const char* getName() const { return name_; }
    std::string toString() const { return name_; }

    constexpr bool operator==(const DataSourceType& other) const { return id_ == other.id_; }
    constexpr bool operator!=(const DataSourceType& other) const { return id_ != other.id_; }

private:
    constexpr DataSourceType(int32_t id, const char* name) : id_(id), name_(name) {}

    int32_t id_;
    // Points to a string literal, which lives as long as the program, so copies share it and
    // nobody frees it.
    const char* name_;
};

// Ids must stay distinct, or two constants would compare equal. Being constexpr, the constants are
// ready before any dynamic initialisation runs.
inline constexpr DataSourceType DataSourceType::AUTHORITY{0, "authority"};
inline constexpr DataSourceType DataSourceType::METADATA{1, "metadata"};
inline constexpr DataSourceType DataSourceType::EXTERNAL_MIRROR{2, "external mirror"};
inline constexpr DataSourceType DataSourceType::VRELL_MIRROR{3, "vrell mirror"};
inline constexpr DataSourceType DataSourceType::CONTENT_VERIFICATION{4, "content verification"};
inline constexpr DataSourceType DataSourceType::LAN_PEER{5, "lan peer"};
inline constexpr DataSourceType DataSourceType::WAN_PEER{6, "wan peer"};

}  // namespace kelvrautil

template <>
struct std::hash<kelvrautil::DataSourceType> {
    size_t operator()(const kelvrautil::DataSourceType& t) const noexcept { return static_cast<size_t>(t.getId()); }
};
