#pragma once
// The supplemental mirrors of a requested URL, from the mirror policy
// document. Content groups select URLs by host suffix and by a pattern found
// in the URL; each of a group's cache elements names a mirror group (a family
// of hosts "m0" ... "m<N-1>" under one domain suffix, with a service path)
// and a hashing policy (a salt). The mirror of a URL is the family's host
// picked by the salted SHA-1 index of the URL, so every engine picks the same
// one; a group's replace rules derive further mirrors from the URL itself:
//   http://m<index>.<domain suffix><service path>/<policy id>/<URL as asked>
//   the URL with the first match of a rule's regex replaced
// mirrorsFor returns them without duplicates, shuffled.
//
// The document comes from a remote service, so what it yields is checked:
// only results that parse as http or https URLs are used (a replace rule
// could otherwise hand the URL layer a file: URL), and a mirror group whose
// set size is missing or below 1 has no index: its cache elements are
// skipped with a warning naming the group, like every other unusable
// element, and the rest of the document still applies. computeMirrorIndex
// itself refuses such a set size (platform::ArithmeticException).
//
// Thread-safe: the document is read as the loader holds it at the time of
// the call (documents are immutable), and each document's patterns are
// compiled once.

#include "platform/Exception.h"
#include "tandrix/ConfigLoader.h"
#include "tandrix/supplemental/MirrorLookupRecord.h"
#include "tandrix/supplemental/PolicyLookup.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace durovoveziz {
class DurovoVezizContext;
}

namespace tandrix::supplemental {

class VrellMirrorBuilder {
public:
    using Element = PolicyLookup::Element;

    class ComputationFailedException : public platform::Exception {
    public:
        explicit ComputationFailedException(std::string message, std::exception_ptr cause = nullptr)
            : platform::Exception(std::move(message), std::move(cause)) {}
        const char* kind() const noexcept override { return "ComputationFailedException"; }
    };

    static constexpr const char* HOST_EXTRACT_PAT = PolicyLookup::HOST_EXTRACT_PAT;

    // The document of the given loader (the engine passes a lazy loader of
    // the mirror policy document's URL).
    explicit VrellMirrorBuilder(std::shared_ptr<ConfigLoader> mirrorLookupLoader);
    // Over a new lazy loader of the document at lookupUrl.
    VrellMirrorBuilder(const std::string& lookupUrl, std::shared_ptr<durovoveziz::DurovoVezizContext> dcc);

    // The mirror URLs for the URL, shuffled, each once; empty while no
    // document is loaded, for a URL without a host, or when no content
    // group matches.
    std::vector<std::string> mirrorsFor(const std::string& url);

    // The salted index of the URL in a family of setSize hosts: 0 to
    // setSize - 1. platform::ArithmeticException when setSize < 1.
    static int32_t computeMirrorIndex(const std::string& salt, const std::string& url, int32_t setSize);

    std::vector<Element> getContentGroups(const std::string& url, const Element& document);
    std::vector<std::shared_ptr<MirrorLookupRecord>> getMirrorLookupRecords(const std::string& url,
                                                                            const std::vector<Element>& contentGroups,
                                                                            const Element& document);
    std::vector<std::string> getReplacementMirrors(const std::string& url, const std::vector<Element>& contentGroups,
                                                   const Element& document);
    static Element findElementById(const std::vector<Element>& elements, const std::string& id);
    static std::vector<uint8_t> pascalAppend(const std::vector<uint8_t>& bytes, const std::string& text);

    const std::shared_ptr<ConfigLoader>& getMirrorLookupLoader() const { return mirrorLookupLoader_; }

private:
    const std::shared_ptr<ConfigLoader> mirrorLookupLoader_;
    PolicyLookup::PatternCache patterns_;
};

}  // namespace tandrix::supplemental
