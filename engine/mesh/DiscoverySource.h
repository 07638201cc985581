#pragma once
// Something that reports where resources can be found.

#include <memory>

namespace mesh {

class DiscoveryListener;

class DiscoverySource {
public:
    virtual ~DiscoverySource() = default;

    virtual void addDiscoveryListener(const std::shared_ptr<DiscoveryListener>& listener) = 0;
    virtual void removeDiscoveryListener(const std::shared_ptr<DiscoveryListener>& listener) = 0;

protected:
    DiscoverySource() = default;
};

}  // namespace mesh
