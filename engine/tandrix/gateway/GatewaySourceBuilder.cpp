/*
 * Turns a requested URL into the gateway base URLs that may be asked about it. metadataBasesFor
 * drives the work: getGatewayLookupRecords resolves the policy document into records,
 * computeGatewayIndex picks a host number from salt and URL, formatGatewayServiceUrl spells the
 * base, and the white list decides whether it is returned. Parsing, matching and hashing are left
 * to PolicyLookup. A gateway element that cannot be resolved is logged and skipped, so it does not
 * cost the others their result. The document is asked from the loader anew on every call, so no
 * call has to come before another.
 */
#include "tandrix/gateway/GatewaySourceBuilder.h"

#include "platform/Logging.h"
#include "tandrix/LazyConfigLoader.h"
#include "tandrix/gateway/SimpleGatewayLookupRecord.h"

namespace tandrix::gateway {

using supplemental::PolicyLookup;

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.tandrix.gateway.GatewaySourceBuilder");
    return l;
}

// Serves the debug line of metadataBasesFor. The separator goes before every element but the
// first, so an empty set gives "[]" and two elements give "[a, b]", in the set's sorted order.
std::string join(const std::set<std::string>& set) {
    std::string out = "[";
    bool first = true;
    for (const auto& s : set) {
        out += (first ? "" : ", ") + s;
        first = false;
    }
    return out + "]";
}

}  // namespace

GatewaySourceBuilder::GatewaySourceBuilder(std::shared_ptr<ConfigLoader> gatewayLookupLoader,
                                           const std::set<std::string>& whitelist)
    : gatewayLookupLoader_(std::move(gatewayLookupLoader)), whitelist_(whitelist) {
    // Tests the member, not the parameter, which has been moved from by the time the body runs.
    if (!gatewayLookupLoader_) throw platform::NullPointerException("gatewayLookupLoader");
}

// Delegates to the other constructor, so the null check and the copy of the white list apply here
// too.
GatewaySourceBuilder::GatewaySourceBuilder(const std::string& lookupUrl, const std::set<std::string>& whitelist,
                                           std::shared_ptr<durovoveziz::DurovoVezizContext> dcc)
    : GatewaySourceBuilder(LazyConfigLoader::create(lookupUrl, std::move(dcc)), whitelist) {}

std::set<std::string> GatewaySourceBuilder::metadataBasesFor(const std::string& url) {
    const auto records = getGatewayLookupRecords(url);
    // An empty list has several causes: no document, no usable host in the URL, no matching
    // content group, or every gateway element skipped.
    if (records.empty()) {
        LOG4CXX_INFO(logger(), "GatewayLookupRecords not yet loaded");
        return {};
    }
    std::set<std::string> bases;
    for (const auto& record : records) {
        int32_t index;
        try {
            index = computeGatewayIndex(record->getSalt(), url, record->getSetSize());
        } catch (const ComputationFailedException&) {
            index = -1;
        }
        const std::string base = formatGatewayServiceUrl(*record, index);
        // A plain string comparison: letter case counts, and since the formatted base ends in "/",
        // a white list entry without that slash never matches.
        if (whitelist_.count(base) == 0) {
            LOG4CXX_WARN(logger(), "Illegal gateway service result: " << base);
            continue;
        }
        // Records that lead to the same base collapse into one entry here.
        bases.insert(base);
    }
    LOG4CXX_DEBUG(logger(), "metadataFor(url='" << url << "')=>" << join(bases));
    return bases;
}

std::vector<std::shared_ptr<GatewayLookupRecord>> GatewaySourceBuilder::getGatewayLookupRecords(
    const std::string& url) {
    // Taken once and kept for the whole call, so content groups, gateway groups and policies all
    // come from the same document.
    const Element document = gatewayLookupLoader_->getConfig();
    if (!document) return {};
    const auto host = PolicyLookup::extractHost(url);
    if (!host) {
        LOG4CXX_WARN(logger(), "Unable to parse hostname from URL: " << url);
        return {};
    }
    if (host->empty()) {
        LOG4CXX_WARN(logger(), "Parsed empty hostname from URL: " << url);
        return {};
    }
    // Both sides of the host comparison are lowered; the URL itself stays as given for the pattern
    // and the hash.
    const std::string lowerHost = PolicyLookup::toLower(*host);
    std::vector<Element> gateways;
    for (const auto& group : document->getChildren("content-group")) {
        // A group that yields no hostname is not bound to a host: its pattern alone decides.
        if (auto hostname = PolicyLookup::nonEmptyAttribute(*group, "hostname")) {
            if (PolicyLookup::toLower(*hostname) != lowerHost) continue;
        }
        const std::string element = PolicyLookup::describe(*group);
        const auto selector = PolicyLookup::nonEmptyAttribute(*group, "uri-selector");
        if (!selector) {
            LOG4CXX_WARN(logger(), "Missing required URI Selector: " << element);
            continue;
        }
        std::string error;
        const auto pattern = patterns_.compile(document, *selector, error);
        if (!pattern) {
            LOG4CXX_WARN(logger(), "Invalid URI Selector for " << element << ": " << *selector << " (" << error << ")");
            continue;
        }
        // Searched for in the whole URL, so a selector may match on scheme, path or query as well
        // as host.
        if (!PolicyLookup::found(*pattern, url)) continue;
        // Every matching group contributes, in document order; a match does not end the search.
        for (const auto& gateway : group->getChildren("gateway")) gateways.push_back(gateway);
    }

    const auto gatewayGroups = document->getChildren("gateway-group");
    const auto policies = document->getChildren("policy");
    std::vector<std::shared_ptr<GatewayLookupRecord>> records;
    for (const auto& gateway : gateways) {
        // Second pass: each gateway element is only a pair of ids, which must lead to a gateway
        // group (suffix, path, size) and a policy (salt). Any broken link drops this element
        // alone.
        const auto groupId = gateway->getAttribute("gateway-group");
        if (!groupId) {
            LOG4CXX_WARN(logger(), "gateway missing gateway group: " << PolicyLookup::describe(*gateway));
            continue;
        }
        const Element group = findElementById(gatewayGroups, *groupId);
        if (!group) {
            LOG4CXX_WARN(logger(), "Gateway group " << *groupId << " for " << url << "not found.");
            continue;
        }
        const auto policyId = gateway->getAttribute("policy");
        if (!policyId) {
            LOG4CXX_WARN(logger(), "gateway missing policy: " << PolicyLookup::describe(*gateway));
            continue;
        }
        const Element policy = findElementById(policies, *policyId);
        if (!policy) {
            LOG4CXX_WARN(logger(), "Policy " << *policyId << " for " << url << "not found.");
            continue;
        }
        const auto salt = policy->getAttribute("salt");
        if (!salt) {
            LOG4CXX_WARN(logger(), "Policy '" << *policyId << "' missing salt.");
            continue;
        }
        const auto suffix = group->getAttribute("domain-suffix");
        if (!suffix) {
            LOG4CXX_WARN(logger(), "Gateway group '" << *groupId << "' missing domain suffix.");
            continue;
        }
        const auto path = group->getAttribute("service-path");
        if (!path) {
            LOG4CXX_WARN(logger(), "Gateway Group '" << *groupId << "' missing service path.");
            continue;
        }
        // Stays -1 when the attribute is absent, so a missing size and a size such as "0" or "-4"
        // meet the same check below; text that is no number leaves earlier with its own warning.
        int32_t setSize = -1;
        if (const auto text = group->getAttribute("set-size")) {
            const auto parsed = PolicyLookup::parseInt32(*text);
            if (!parsed) {
                LOG4CXX_WARN(logger(), "non-numeric set size '" << *text << "' for " << *groupId);
                continue;
            }
            setSize = *parsed;
        }
        // Keeps the rule that each record returned has a set size of at least 1, which the modulo
        // in computeGatewayIndex relies on.
        if (setSize < 1) {
            LOG4CXX_WARN(logger(), "Gateway Group '" << *groupId << "' has no usable set size (" << setSize
                                                     << "): skipped for " << url);
            continue;
        }
        auto record = std::make_shared<SimpleGatewayLookupRecord>(*salt, *suffix, *path, setSize);
        LOG4CXX_DEBUG(logger(), "getGatewayLookupRecords('" << url << "')=>" << record->toString());
        records.push_back(std::move(record));
    }
    return records;
}

// Depends on nothing but its three arguments, so a URL keeps its gateway host as long as salt and
// set size stay the same. A new set size can move URLs to other hosts.
int32_t GatewaySourceBuilder::computeGatewayIndex(const std::string& salt, const std::string& url, int32_t setSize) {
    const PolicyLookup::Digest digest = PolicyLookup::digest(salt, url);
    const int32_t result = PolicyLookup::modulo(digest, setSize);
    if (logger()->isDebugEnabled()) {
        LOG4CXX_DEBUG(logger(), "computeGatewayIndex(salt='" << salt << "',url='" << url << "',setSize=" << setSize
                                                             << ")=>" << PolicyLookup::hex(digest) << "=>"
                                                             << PolicyLookup::decimal(digest) << "%" << setSize
                                                             << "=>" << result);
    }
    return result;
}

// Nothing is normalised: the dot before the suffix and the final slash are added, the slash before
// the path is not. Index 3, suffix "s" and path "/p" give host "gw3.s" and path "/p/".
std::string GatewaySourceBuilder::formatGatewayServiceUrl(const GatewayLookupRecord& record, int32_t index) {
    return "http://gw" + std::to_string(index) + "." + record.getDomainSuffix() + record.getServicePath() + "/";
}

GatewaySourceBuilder::Element GatewaySourceBuilder::findElementById(const std::vector<Element>& elements,
                                                                    const std::string& id) {
    return PolicyLookup::findElementById(elements, id);
}

std::vector<uint8_t> GatewaySourceBuilder::pascalAppend(const std::vector<uint8_t>& bytes, const std::string& text) {
    return PolicyLookup::pascalAppend(bytes, text);
}

}  // namespace tandrix::gateway
