#pragma once
// The gateways that may know further sources and metadata of a requested
// URL, from the gateway policy document. Content groups select URLs by host
// (equal, ignoring case) and by a pattern found in the URL; each of a group's
// gateway elements names a gateway group (a family of hosts "gw0" ...
// "gw<N-1>" under one domain suffix, with a service path) and a hashing
// policy (a salt). The gateway of a URL is the family's host picked by the
// same salted SHA-1 index as a mirror's:
//   http://gw<index>.<domain suffix><service path>/
// and it is used only when it equals one of the configured gateway base
// URLs exactly (the white list), so the remote document can only choose
// among gateways the engine was set up with.
//
// A gateway group whose set size is missing or below 1 has no index: its
// gateway elements are skipped with a warning naming the group, and the
// rest of the document still applies. computeGatewayIndex itself refuses
// such a set size (platform::ArithmeticException).
//
// Thread-safe; the white list is fixed at construction.

#include "platform/Exception.h"
#include "tandrix/ConfigLoader.h"
#include "tandrix/gateway/GatewayLookupRecord.h"
#include "tandrix/supplemental/PolicyLookup.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace durovoveziz {
class DurovoVezizContext;
}

namespace tandrix::gateway {

class GatewaySourceBuilder {
public:
    using Element = supplemental::PolicyLookup::Element;

    class ComputationFailedException : public platform::Exception {
    public:
        explicit ComputationFailedException(std::string message, std::exception_ptr cause = nullptr)
            : platform::Exception(std::move(message), std::move(cause)) {}
        const char* kind() const noexcept override { return "ComputationFailedException"; }
    };

    static constexpr const char* HOST_EXTRACT_PAT = supplemental::PolicyLookup::HOST_EXTRACT_PAT;

    // whitelist: the configured gateway head base URLs, copied.
    GatewaySourceBuilder(std::shared_ptr<ConfigLoader> gatewayLookupLoader, const std::set<std::string>& whitelist);
    // Over a new lazy loader of the document at lookupUrl.
    GatewaySourceBuilder(const std::string& lookupUrl, const std::set<std::string>& whitelist,
                         std::shared_ptr<durovoveziz::DurovoVezizContext> dcc);

    // The white-listed gateway base URLs for the URL; empty while no
    // document is loaded or when nothing applies.
    std::set<std::string> metadataBasesFor(const std::string& url);
    std::vector<std::shared_ptr<GatewayLookupRecord>> getGatewayLookupRecords(const std::string& url);

    // The index of supplemental::VrellMirrorBuilder::computeMirrorIndex.
    static int32_t computeGatewayIndex(const std::string& salt, const std::string& url, int32_t setSize);
    // "http://gw" + index + "." + domain suffix + service path + "/".
    static std::string formatGatewayServiceUrl(const GatewayLookupRecord& record, int32_t index);
    static Element findElementById(const std::vector<Element>& elements, const std::string& id);
    static std::vector<uint8_t> pascalAppend(const std::vector<uint8_t>& bytes, const std::string& text);

    const std::set<std::string>& getWhitelist() const { return whitelist_; }

private:
    const std::shared_ptr<ConfigLoader> gatewayLookupLoader_;
    const std::set<std::string> whitelist_;
    supplemental::PolicyLookup::PatternCache patterns_;
};

}  // namespace tandrix::gateway
