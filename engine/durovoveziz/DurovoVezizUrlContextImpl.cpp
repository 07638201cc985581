/*
 * Carries one request's authority, headers and metadata as values that the accessors hand out
 * again. Both constructors fill the fields and no method changes them afterwards; the one taking a
 * Source reads its URI and URL and delegates to the other.
 */
#include "durovoveziz/DurovoVezizUrlContextImpl.h"

#include "durovoveziz/Source.h"

#include <utility>

namespace durovoveziz {

DurovoVezizUrlContextImpl::DurovoVezizUrlContextImpl(std::string uri, std::optional<platform::URL> url,
                                                     std::shared_ptr<net::HttpHeaders> headers,
                                                     std::shared_ptr<Metadata> metadata,
                                                     kelvrautil::DataSourceType dataSourceType)
    : authoritativeUri_(std::move(uri)), metadata_(std::move(metadata)), headers_(std::move(headers)),
      authoritativeUrl_(std::move(url)), dataSourceType_(dataSourceType) {}

// The source is needed only during construction: no reference to it is kept.
DurovoVezizUrlContextImpl::DurovoVezizUrlContextImpl(const Source& source, std::shared_ptr<net::HttpHeaders> headers,
                                                     std::shared_ptr<Metadata> metadata,
                                                     kelvrautil::DataSourceType dataSourceType)
    : DurovoVezizUrlContextImpl(source.getUri(), source.getUrl(), std::move(headers), std::move(metadata),
                                dataSourceType) {}

std::string DurovoVezizUrlContextImpl::toString() const {
    // A missing URL still prints inside the quotes, as 'null'. Headers and metadata show only
    // whether they are present, so their contents stay out of the text.
    return "DurovoVezizUrlContextImpl[authoritativeUri='" + authoritativeUri_ + "',authoritativeUrl='" +
           (authoritativeUrl_ ? authoritativeUrl_->toExternalForm() : std::string("null")) +
           "',headers=" + (headers_ ? "non-null" : "null") + ",metadata=" + (metadata_ ? "non-null" : "null") +
           ",type=" + dataSourceType_.toString() + "]";
}

}  // namespace durovoveziz
