#pragma once
// A verifier that gateway sources can be registered with: each URL text
// added counts as authoritative, like the download's authority.

#include <string>

namespace kelvrautil {

class GatewayVerifier {
public:
    virtual ~GatewayVerifier() = default;

    virtual void addGatewayUrn(const std::string& urn) = 0;

protected:
    GatewayVerifier() = default;
    GatewayVerifier(const GatewayVerifier&) = default;
    GatewayVerifier& operator=(const GatewayVerifier&) = default;
};

}  // namespace kelvrautil
