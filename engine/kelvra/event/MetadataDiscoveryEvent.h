#pragma once
// Something learned about the content: its total size, or that the verifier's
// hash data matches the authority's bytes. Fired by the range bookkeeping and
// the verifiers; owns its source as DownloadEvent does.

#include "kelvra/event/MetadataDiscoverySource.h"
#include "util/EventObject.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kelvra::event {

class MetadataDiscoveryEvent : public util::EventObject {
public:
    // Both fail with platform::IllegalArgumentException "null source" without
    // a source. Without a size the event carries -1.
    explicit MetadataDiscoveryEvent(std::shared_ptr<MetadataDiscoverySource> source);
    MetadataDiscoveryEvent(std::shared_ptr<MetadataDiscoverySource> source, int64_t fileSize);

    const std::shared_ptr<MetadataDiscoverySource>& getSource() const { return source_; }
    // The total size in bytes; -1 when the event carries none.
    int64_t getFileSize() const { return fileSize_; }

    // The plain event form: "kelvra::event::MetadataDiscoveryEvent[source=...]".
    std::string toString() const override;

private:
    std::shared_ptr<MetadataDiscoverySource> source_;
    int64_t fileSize_ = -1;
};

}  // namespace kelvra::event
