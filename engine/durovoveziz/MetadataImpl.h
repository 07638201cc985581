#pragma once
// Headers and entry of one successful metadata lookup; both fixed.

#include "durovoveziz/Metadata.h"

#include <memory>
#include <string>

namespace durovoveziz {

class MetadataImpl : public Metadata {
public:
    // platform::NullPointerException when either is missing.
    MetadataImpl(std::shared_ptr<const net::EndToEndHeaders> headers,
                 std::shared_ptr<const store::ObjectStoreEntry> entry);

    std::shared_ptr<const store::ObjectStoreEntry> getEntry() const override { return entry_; }
    std::shared_ptr<const net::EndToEndHeaders> getHeaders() const override { return headers_; }
    // "MetadataImpl[headers=" + headers + ", entry=" + entry + "]"
    std::string toString() const;

private:
    const std::shared_ptr<const net::EndToEndHeaders> headers_;
    const std::shared_ptr<const store::ObjectStoreEntry> entry_;
};

}  // namespace durovoveziz
