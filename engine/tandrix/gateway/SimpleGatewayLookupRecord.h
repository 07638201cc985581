/*
 * Keeps the values in const members that the constructor fills and the getters return by copy, so
 * one record can be shared and read by several threads without a lock.
 */
#pragma once
// The gateway lookup record a policy document gives: four values fixed at
// construction.

#include "tandrix/gateway/GatewayLookupRecord.h"

#include <cstdint>
#include <string>

namespace tandrix::gateway {

class SimpleGatewayLookupRecord : public GatewayLookupRecord {
public:
    // Checks nothing. GatewaySourceBuilder makes a record only after it has found all three texts
    // and a set size of at least 1.
    SimpleGatewayLookupRecord(std::string salt, std::string domainSuffix, std::string servicePath, int32_t setSize)
        : salt_(std::move(salt)),
          domainSuffix_(std::move(domainSuffix)),
          servicePath_(std::move(servicePath)),
          setSize_(setSize) {}

    std::string getDomainSuffix() const override { return domainSuffix_; }
    std::string getSalt() const override { return salt_; }
    std::string getServicePath() const override { return servicePath_; }
    int32_t getSetSize() const override { return setSize_; }

    // GatewayLookupRecord[salt='...',domainSuffix='...',servicePath='...',
    // setSize=n]
    std::string toString() const {
        // Meant for log lines: the values are put in as they are, with quotes inside them left
        // unescaped.
        return "GatewayLookupRecord[salt='" + salt_ + "',domainSuffix='" + domainSuffix_ + "',servicePath='" +
               servicePath_ + "',setSize=" + std::to_string(setSize_) + "]";
    }

private:
    const std::string salt_;
    const std::string domainSuffix_;
    const std::string servicePath_;
    const int32_t setSize_;
};

}  // namespace tandrix::gateway
