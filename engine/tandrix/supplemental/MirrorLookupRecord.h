#pragma once
// One mirror family a requested URL may be served from: the salt of its
// hashing policy, the family's host suffix and service path, the number of
// hosts in it and the policy's id.

#include <cstdint>
#include <string>

namespace tandrix::supplemental {

class MirrorLookupRecord {
public:
    virtual ~MirrorLookupRecord() = default;

    virtual std::string getDomainSuffix() const = 0;
    virtual std::string getPolicyName() const = 0;
    virtual std::string getSalt() const = 0;
    virtual std::string getServicePath() const = 0;
    virtual int32_t getSetSize() const = 0;

protected:
    MirrorLookupRecord() = default;
    MirrorLookupRecord(const MirrorLookupRecord&) = default;
    MirrorLookupRecord& operator=(const MirrorLookupRecord&) = default;
};

}  // namespace tandrix::supplemental
