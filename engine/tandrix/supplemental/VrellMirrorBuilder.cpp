/*
 * Turns a requested URL into a shuffled list of mirror URLs, using the policy document the loader
 * currently holds. mirrorsFor first narrows the document to the matching content groups, then
 * feeds those groups to two independent sources: hashed hosts from their cache elements and
 * rewritten URLs from their replace rules. Both sources meet in one set, behind a single URL
 * check. An unusable element is logged and skipped, so it costs only its own result. The compiled
 * patterns and the random generator are the state shared between calls, each behind its own lock.
 */
#include "tandrix/supplemental/VrellMirrorBuilder.h"

#include "platform/Logging.h"
#include "tandrix/LazyConfigLoader.h"
#include "tandrix/supplemental/SimpleMirrorLookupRecord.h"

#include <mutex>
#include <random>
#include <set>
#include <sstream>

namespace tandrix::supplemental {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.tandrix.supplemental.VrellMirrorBuilder");
    return l;
}

// The one generator every shuffle draws from.
struct Shuffler {
    std::mutex lock;
    std::mt19937_64 random{std::random_device{}()};
};

Shuffler& shuffler() {
    // Allocated once and not deleted, so a thread still shuffling during process exit does not
    // meet a destroyed mutex or generator.
    static auto* s = new Shuffler;
    return *s;
}

std::string join(const std::vector<std::string>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i];
    return out + "]";
}

// Adds a result when the engine may connect to it.
void addMirror(std::set<std::string>& mirrors, const std::string& url, const std::string& requested) {
    // Hashed and rewritten mirrors both pass through here, so a new source of mirrors should too.
    // The requested URL serves only the warning.
    if (!PolicyLookup::isHttpUrl(url)) {
        LOG4CXX_WARN(logger(), "Dropping mirror of " << requested << " that is not an http or https URL: " << url);
        return;
    }
    mirrors.insert(url);
}

}  // namespace

VrellMirrorBuilder::VrellMirrorBuilder(std::shared_ptr<ConfigLoader> mirrorLookupLoader)
    : mirrorLookupLoader_(std::move(mirrorLookupLoader)) {
    // The test reads the member because the parameter has already been moved from and is null by
    // now.
    if (!mirrorLookupLoader_) throw platform::NullPointerException("mirrorLookupLoader");
}

VrellMirrorBuilder::VrellMirrorBuilder(const std::string& lookupUrl,
                                       std::shared_ptr<durovoveziz::DurovoVezizContext> dcc)
    : VrellMirrorBuilder(LazyConfigLoader::create(lookupUrl, std::move(dcc))) {}

std::vector<std::string> VrellMirrorBuilder::mirrorsFor(const std::string& url) {
    // The document is fetched once and handed to each step below. Fetching it again midway could
    // mix groups from one document with policies from another.
    const Element document = mirrorLookupLoader_->getConfig();
    if (!document) {
        LOG4CXX_INFO(logger(), "MirrorLookupRecords not yet loaded");
        return {};
    }
    const std::vector<Element> groups = getContentGroups(url, document);
    if (groups.empty()) return {};
    const auto records = getMirrorLookupRecords(url, groups, document);
    if (records.empty() && logger()->isInfoEnabled()) {
        LOG4CXX_INFO(logger(), "No MirrorLookupRecords found for: " << url);
    }
    std::set<std::string> mirrors;
    for (const auto& record : records) {
        int32_t index;
        try {
            // getMirrorLookupRecords lets through only set sizes of 1 or more, so the modulus is
            // valid here.
            index = computeMirrorIndex(record->getSalt(), url, record->getSetSize());
        } catch (const ComputationFailedException&) {
            index = -1;
        }
        addMirror(mirrors,
                  "http://m" + std::to_string(index) + "." + record->getDomainSuffix() + record->getServicePath() + "/" +
                      record->getPolicyName() + "/" + url,
                  url);
    }
    // A rule whose regex does not match yields the URL unchanged, so the requested URL can itself
    // be among the mirrors.
    for (const auto& replaced : getReplacementMirrors(url, groups, document)) addMirror(mirrors, replaced, url);

    // The set iterates in sorted order, and its elements cannot be swapped, so the shuffle needs a
    // vector copy.
    std::vector<std::string> list(mirrors.begin(), mirrors.end());
    {
        Shuffler& s = shuffler();
        // Each draw changes the generator's state, so concurrent calls must take turns. The list
        // is local and needs no lock.
        std::lock_guard<std::mutex> guard(s.lock);
        // A Fisher-Yates shuffle from the back. With three entries, i=3 swaps slot 2 with one of
        // slots 0 to 2, then i=2 swaps slot 1 with slot 0 or 1. Stopping at 2 leaves lists of zero
        // or one entry alone and keeps i - 1 from wrapping.
        for (size_t i = list.size(); i >= 2; --i) {
            std::uniform_int_distribution<size_t> pick(0, i - 1);
            std::swap(list[i - 1], list[pick(s.random)]);
        }
    }
    LOG4CXX_DEBUG(logger(), "mirrorsFor(url='" << url << "')=>" << join(list));
    return list;
}

// The result depends on the three arguments alone. A digest worth 20 with a set size of 8 gives 4,
// hence host "m4"; changing the set size can move a URL to another host.
int32_t VrellMirrorBuilder::computeMirrorIndex(const std::string& salt, const std::string& url, int32_t setSize) {
    const PolicyLookup::Digest digest = PolicyLookup::digest(salt, url);
    const int32_t result = PolicyLookup::modulo(digest, setSize);
    // The guard also spares the hex and decimal conversions of the digest when debug logging is
    // off.
    if (logger()->isDebugEnabled()) {
        LOG4CXX_DEBUG(logger(), "computeMirrorIndex(salt='" << salt << "',url='" << url << "',setSize=" << setSize
                                                            << ")=>" << PolicyLookup::hex(digest) << "=>"
                                                            << PolicyLookup::decimal(digest) << "%" << setSize
                                                            << "=>" << result);
    }
    return result;
}

std::vector<VrellMirrorBuilder::Element> VrellMirrorBuilder::getContentGroups(const std::string& url,
                                                                            const Element& document) {
    const auto extracted = PolicyLookup::extractHost(url);
    if (!extracted) {
        LOG4CXX_WARN(logger(), "Unable to parse hostname from URL: " << url);
        return {};
    }
    // Host and suffix are both lowercased, so their comparison ignores case. The URI selector
    // below still sees the URL as asked.
    const std::string host = PolicyLookup::toLower(*extracted);
    if (host.empty()) {
        LOG4CXX_WARN(logger(), "Parsed empty hostname from URL: " << url);
        return {};
    }
    std::vector<Element> groups;
    for (const auto& group : document->getChildren("content-group")) {
        const std::string element = PolicyLookup::describe(*group);
        if (auto hostname = PolicyLookup::nonEmptyAttribute(*group, "hostname")) {
            const std::string suffix = PolicyLookup::toLower(*hostname);
            if (host.size() < suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
        } else {
            // A group without a hostname is open to every host and is decided by its URI selector
            // alone, which is mandatory.
            LOG4CXX_DEBUG(logger(), "No hostname selector: " << element);
        }
        const auto selector = PolicyLookup::nonEmptyAttribute(*group, "uri-selector");
        if (!selector) {
            LOG4CXX_WARN(logger(), "Missing URI Selector: " << element);
            continue;
        }
        std::string error;
        const auto pattern = patterns_.compile(document, *selector, error);
        if (!pattern) {
            LOG4CXX_WARN(logger(), "Invalid URI Selector for " << element << ": " << *selector << " (" << error << ")");
            continue;
        }
        if (PolicyLookup::found(*pattern, url)) groups.push_back(group);
    }
    return groups;
}

// Gives one record per usable cache element, in document order. Equal records are kept, since the
// set in mirrorsFor merges their URLs.
std::vector<std::shared_ptr<MirrorLookupRecord>> VrellMirrorBuilder::getMirrorLookupRecords(
    const std::string& url, const std::vector<Element>& contentGroups, const Element& document) {
    const auto mirrorGroups = document->getChildren("mirror-group");
    const auto policies = document->getChildren("policy");
    std::vector<std::shared_ptr<MirrorLookupRecord>> records;
    for (const auto& group : contentGroups) {
        for (const auto& cache : group->getChildren("cache")) {
            const auto groupId = cache->getAttribute("mirror-group");
            if (!groupId) {
                LOG4CXX_WARN(logger(), "cache missing mirror group: " << PolicyLookup::describe(*cache));
                continue;
            }
            const Element mirrorGroup = findElementById(mirrorGroups, *groupId);
            if (!mirrorGroup) {
                LOG4CXX_WARN(logger(), "Mirror group " << *groupId << " for " << url << "not found.");
                continue;
            }
            const auto policyId = cache->getAttribute("policy");
            if (!policyId) {
                LOG4CXX_WARN(logger(), "cache missing policy: " << PolicyLookup::describe(*cache));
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
            const auto suffix = mirrorGroup->getAttribute("domain-suffix");
            if (!suffix) {
                LOG4CXX_WARN(logger(), "Mirror Group '" << *groupId << "' missing domain suffix.");
                continue;
            }
            const auto path = mirrorGroup->getAttribute("service-path");
            if (!path) {
                LOG4CXX_WARN(logger(), "Mirror Group '" << *groupId << "' missing service path.");
                continue;
            }
            // A missing set size stays at -1 and falls into the same rejection as "0" or "-5",
            // while text such as "abc" gets its own warning.
            int32_t setSize = -1;
            if (const auto text = mirrorGroup->getAttribute("set-size")) {
                const auto parsed = PolicyLookup::parseInt32(*text);
                if (!parsed) {
                    LOG4CXX_WARN(logger(), "non-numeric set size '" << *text << "' for " << *groupId);
                    continue;
                }
                setSize = *parsed;
            }
            if (setSize < 1) {
                LOG4CXX_WARN(logger(), "Mirror Group '" << *groupId << "' has no usable set size (" << setSize
                                                        << "): skipped for " << url);
                continue;
            }
            // The policy's id, not its salt, becomes the policy name and so ends up in the
            // mirror's path.
            auto record = std::make_shared<SimpleMirrorLookupRecord>(*salt, *suffix, *path, setSize, *policyId);
            LOG4CXX_DEBUG(logger(), "getMirrorLookupRecords('" << url << "')=>" << record->toString());
            records.push_back(std::move(record));
        }
    }
    return records;
}

// Results are returned unchecked; mirrorsFor passes them through addMirror before use.
std::vector<std::string> VrellMirrorBuilder::getReplacementMirrors(const std::string& url,
                                                                 const std::vector<Element>& contentGroups,
                                                                 const Element& document) {
    std::vector<std::string> mirrors;
    for (const auto& group : contentGroups) {
        for (const auto& rule : group->getChildren("replace")) {
            const auto regex = rule->getAttribute("regex");
            if (!regex) {
                LOG4CXX_WARN(logger(), "Replace  missing regex.");
                continue;
            }
            const auto replacement = rule->getAttribute("replacement");
            if (!replacement) {
                LOG4CXX_WARN(logger(), "Replace missing replacement: " << PolicyLookup::describe(*rule));
                continue;
            }
            std::string error;
            const auto pattern = patterns_.compile(document, *regex, error);
            if (!pattern) {
                LOG4CXX_WARN(logger(), "Unable to parse replace regex: '" << *regex << "'");
                continue;
            }
            // The try block covers a single rule, so a search that gives up does not lose the
            // results of the others.
            try {
                mirrors.push_back(PolicyLookup::replaceFirst(*pattern, url, *replacement));
            } catch (const platform::IllegalArgumentException& e) {
                LOG4CXX_WARN(logger(), "Replace regex '" << *regex << "' gave up on " << url << ": " << e.what());
            }
        }
    }
    return mirrors;
}

VrellMirrorBuilder::Element VrellMirrorBuilder::findElementById(const std::vector<Element>& elements,
                                                                const std::string& id) {
    return PolicyLookup::findElementById(elements, id);
}

// Appending "abc" adds the bytes 00 03 61 62 63. The length prefix keeps salt "ab" with URL "c"
// distinct from salt "a" with URL "bc".
std::vector<uint8_t> VrellMirrorBuilder::pascalAppend(const std::vector<uint8_t>& bytes, const std::string& text) {
    return PolicyLookup::pascalAppend(bytes, text);
}

}  // namespace tandrix::supplemental
