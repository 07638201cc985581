#pragma once
// The stored response headers of a URL together with the entry they were
// stored under, as the cache connection works with them.

#include "store/ObjectStore.h"

#include <memory>

namespace net {
class EndToEndHeaders;
}

namespace durovoveziz {

class Metadata {
public:
    virtual ~Metadata() = default;
    virtual std::shared_ptr<const store::ObjectStoreEntry> getEntry() const = 0;
    virtual std::shared_ptr<const net::EndToEndHeaders> getHeaders() const = 0;

protected:
    Metadata() = default;
    Metadata(const Metadata&) = default;
    Metadata& operator=(const Metadata&) = default;
};

}  // namespace durovoveziz
