#pragma once
// One gateway family a requested URL may be asked about: the salt of its
// hashing policy, the family's host suffix and service path, and the number
// of hosts in it.

#include <cstdint>
#include <string>

namespace tandrix::gateway {

class GatewayLookupRecord {
public:
    virtual ~GatewayLookupRecord() = default;

    virtual std::string getDomainSuffix() const = 0;
    virtual std::string getSalt() const = 0;
    virtual std::string getServicePath() const = 0;
    virtual int32_t getSetSize() const = 0;

protected:
    GatewayLookupRecord() = default;
    GatewayLookupRecord(const GatewayLookupRecord&) = default;
    GatewayLookupRecord& operator=(const GatewayLookupRecord&) = default;
};

}  // namespace tandrix::gateway
