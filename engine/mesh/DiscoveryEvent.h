#pragma once
// One location of a resource, reported by a discovery source.

#include "util/EventObject.h"

#include <optional>
#include <string>

namespace mesh {

class DiscoverySource;

class DiscoveryEvent : public util::EventObject {
public:
    // urn: the resource asked about, none when the lookup named none.
    DiscoveryEvent(const DiscoverySource* source, std::optional<std::string> urn, std::string url);

    const DiscoverySource* getDiscoverySource() const { return static_cast<const DiscoverySource*>(getSource()); }
    const std::optional<std::string>& getUrn() const { return urn_; }
    const std::string& getUrl() const { return url_; }

    // "DiscoveryEvent[urn=<urn or null>,url=<url>]"
    std::string toString() const override;

private:
    std::optional<std::string> urn_;
    std::string url_;
};

}  // namespace mesh
