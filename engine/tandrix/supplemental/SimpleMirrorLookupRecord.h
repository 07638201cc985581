/*
 * Carries one usable pairing of a mirror group and a policy from the document checks in
 * VrellMirrorBuilder to the step that hashes the URL and assembles the mirror address. It checks
 * nothing itself, so whoever constructs it must already have rejected a set size below 1.
 */
#pragma once
// The mirror lookup record a policy document gives: five values fixed at
// construction.

#include "tandrix/supplemental/MirrorLookupRecord.h"

#include <cstdint>
#include <string>

namespace tandrix::supplemental {

class SimpleMirrorLookupRecord : public MirrorLookupRecord {
public:
    SimpleMirrorLookupRecord(std::string salt, std::string domainSuffix, std::string servicePath, int32_t setSize,
                             std::string policyName)
        : salt_(std::move(salt)),
          domainSuffix_(std::move(domainSuffix)),
          servicePath_(std::move(servicePath)),
          setSize_(setSize),
          policyName_(std::move(policyName)) {}

    std::string getDomainSuffix() const override { return domainSuffix_; }
    std::string getPolicyName() const override { return policyName_; }
    std::string getSalt() const override { return salt_; }
    std::string getServicePath() const override { return servicePath_; }
    int32_t getSetSize() const override { return setSize_; }

    // MirrorLookupRecord[salt='...',domainSuffix='...',servicePath='...',
    // setSize=n,policy='...']
    std::string toString() const {
        // Values go in without escaping, so the text suits log lines and cannot be parsed back
        // reliably. The set size alone stands without quotes.
        return "MirrorLookupRecord[salt='" + salt_ + "',domainSuffix='" + domainSuffix_ + "',servicePath='" +
               servicePath_ + "',setSize=" + std::to_string(setSize_) + ",policy='" + policyName_ + "']";
    }

private:
    // Being const, the members also rule out assigning one record to another.
    const std::string salt_;
    const std::string domainSuffix_;
    const std::string servicePath_;
    const int32_t setSize_;
    const std::string policyName_;
};

}  // namespace tandrix::supplemental
