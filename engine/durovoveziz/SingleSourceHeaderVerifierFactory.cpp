/*
 * Makes a fresh single-source header verifier on each call, from the URL alone; the headers and
 * metadata of the request play no part.
 */
#include "durovoveziz/SingleSourceHeaderVerifierFactory.h"

#include "kelvra/verifier/SingleSourceHeaderVerifier.h"

namespace durovoveziz {

std::shared_ptr<kelvra::verifier::HeaderVerifier> SingleSourceHeaderVerifierFactory::createHeaderVerifier(
    const platform::URL& url, const std::shared_ptr<net::HttpHeaders>&, const std::shared_ptr<Metadata>&) {
    return std::make_shared<kelvra::verifier::SingleSourceHeaderVerifier>(url, -1);
}

}  // namespace durovoveziz
