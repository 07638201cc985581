/*
 * Holds the two halves of a metadata lookup and refuses to be built with either missing, so
 * toString and other users can follow both pointers untested.
 */
#include "durovoveziz/MetadataImpl.h"

#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"

#include <utility>

namespace durovoveziz {

MetadataImpl::MetadataImpl(std::shared_ptr<const net::EndToEndHeaders> headers,
                           std::shared_ptr<const store::ObjectStoreEntry> entry)
    : headers_(std::move(headers)), entry_(std::move(entry)) {
    // The members are tested because the parameters, moved from, are null by now.
    if (!headers_) throw platform::NullPointerException("headers");
    if (!entry_) throw platform::NullPointerException("entry");
}

std::string MetadataImpl::toString() const {
    return "MetadataImpl[headers=" + headers_->toString() + ", entry=" + entry_->toString() + "]";
}

}  // namespace durovoveziz
