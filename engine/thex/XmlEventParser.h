#pragma once
// The engine's event-based (SAX) XML reader, over libxml2's SAX2 parser. The
// documents it reads (tree documents, policy documents) come from the
// network, so it reads them in the safe form:
// - nothing is ever fetched: no network access, no external entity, and an
//   external document type is loaded only when the entity resolver serves it
//   from memory (without a resolver, never);
// - entities are not substituted: a reference to a declared entity is not
//   expanded, only the five predefined entities and character references are;
//   a document that declares an external entity is refused;
// - no validation against a document type;
// - a document longer than the byte limit is refused.
//
// Element and attribute names are reported as written (qualified names) with
// their local names and namespace URIs. A handler's failure stops the parse
// and passes to the caller unchanged; every fault of the document fails with
// XmlParseException. One parser may be used for several documents, one at a
// time.

#include "thex/XmlElement.h"

#include "platform/Exception.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class InputStream;
}

namespace thex {

// The document is not well-formed XML, or uses what the reader refuses.
// The message is libxml2's, with the line number: "line 3: ...".
class XmlParseException : public platform::Exception {
public:
    explicit XmlParseException(std::string message = {}) : platform::Exception(std::move(message)) {}
    const char* kind() const noexcept override { return "XmlParseException"; }
};

class XmlEventParser {
public:
    // Its name for the settings that choose among the built-in parsers.
    static constexpr const char* NAME = "XmlEventParser";
    static constexpr int64_t DEFAULT_MAX_BYTES = 8 * 1024 * 1024;

    class Handler {
    public:
        virtual ~Handler() = default;
        virtual void startElement(const std::string& name, const std::string& localName,
                                  const std::string& namespaceUri, const std::vector<XmlElement::Attribute>& attributes) = 0;
        virtual void endElement(const std::string& name) = 0;
        // Character data, possibly in several pieces.
        virtual void characters(std::string_view text) = 0;
    };

    // Asked for the content of an external document type (public id, system
    // id; either may be empty); none: nothing is loaded.
    using EntityResolver =
        std::function<std::optional<std::string>(const std::string& publicId, const std::string& systemId)>;

    XmlEventParser() = default;

    void setEntityResolver(EntityResolver resolver) { resolver_ = std::move(resolver); }
    // platform::IllegalArgumentException for a limit below 1.
    void setMaxBytes(int64_t maxBytes);

    // Reads the stream to the document's end (or the stream's), reporting
    // events to the handler. XmlParseException for a faulty document, the
    // stream's platform::IOException as it is.
    void parse(platform::InputStream& in, Handler& handler);

    // Builds the document tree and returns its root element.
    std::shared_ptr<XmlElement> parseDocument(platform::InputStream& in);

private:
    EntityResolver resolver_;
    int64_t maxBytes_ = DEFAULT_MAX_BYTES;
};

}  // namespace thex
