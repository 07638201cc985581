#include "thex/XmlEventParser.h"

#include "platform/InputStream.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <cstring>
#include <exception>
#include <mutex>

namespace thex {

namespace {

// Marks the parser contexts of this reader for the process-wide entity
// loader below.
char ourContext;

xmlExternalEntityLoader previousLoader = nullptr;

// libxml2's entity loader is process-wide. Our SAX handler never asks it for
// anything; should some path of the library still try, it refuses for our
// contexts and leaves other users of the library as they were.
xmlParserInputPtr refusingLoader(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
    if (ctxt != nullptr && ctxt->_private == &ourContext) return nullptr;
    return previousLoader != nullptr ? previousLoader(url, id, ctxt) : nullptr;
}

void initialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        previousLoader = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(refusingLoader);
    });
}

std::string text(const xmlChar* s) { return s != nullptr ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

std::string qualified(const xmlChar* prefix, const xmlChar* local) {
    return prefix != nullptr ? text(prefix) + ":" + text(local) : text(local);
}

struct State {
    XmlEventParser::Handler* handler;
    const XmlEventParser::EntityResolver* resolver;
    xmlParserCtxtPtr ctxt = nullptr;
    std::exception_ptr failure;
    std::string refusal;

    void stop() {
        if (ctxt != nullptr) xmlStopParser(ctxt);
    }
    template <typename F>
    void guarded(F&& f) {
        if (failure || !refusal.empty()) return;
        try {
            f();
        } catch (...) {
            failure = std::current_exception();
            stop();
        }
    }
    void refuse(std::string why) {
        if (refusal.empty()) refusal = std::move(why);
        stop();
    }
};

State& state(void* ctx) { return *static_cast<State*>(ctx); }

void onStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                    int /*nbNamespaces*/, const xmlChar** /*namespaces*/, int nbAttributes, int /*nbDefaulted*/,
                    const xmlChar** attributes) {
    State& s = state(ctx);
    s.guarded([&] {
        std::vector<XmlElement::Attribute> attrs;
        attrs.reserve(static_cast<size_t>(nbAttributes));
        // Five pointers per attribute: local name, prefix, URI, value start, value end.
        for (int i = 0; i < nbAttributes; ++i) {
            const xmlChar** a = attributes + 5 * i;
            XmlElement::Attribute attr;
            attr.name = qualified(a[1], a[0]);
            attr.localName = text(a[0]);
            attr.namespaceUri = text(a[2]);
            attr.value.assign(reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3]));
            attrs.push_back(std::move(attr));
        }
        s.handler->startElement(qualified(prefix, localname), text(localname), text(uri), attrs);
    });
}

void onEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* /*uri*/) {
    State& s = state(ctx);
    s.guarded([&] { s.handler->endElement(qualified(prefix, localname)); });
}

void onCharacters(void* ctx, const xmlChar* ch, int len) {
    State& s = state(ctx);
    s.guarded([&] {
        s.handler->characters(std::string_view(reinterpret_cast<const char*>(ch), static_cast<size_t>(len)));
    });
}

// Only the predefined entities (&lt; and the like) are known; declared
// entities are never substituted.
xmlEntityPtr onGetEntity(void*, const xmlChar* name) { return xmlGetPredefinedEntity(name); }

xmlEntityPtr onGetParameterEntity(void*, const xmlChar*) { return nullptr; }

void onEntityDecl(void* ctx, const xmlChar* name, int type, const xmlChar*, const xmlChar*, xmlChar*) {
    if (type == XML_EXTERNAL_GENERAL_PARSED_ENTITY || type == XML_EXTERNAL_GENERAL_UNPARSED_ENTITY ||
        type == XML_EXTERNAL_PARAMETER_ENTITY)
        state(ctx).refuse("External entities are not allowed: " + text(name));
}

void onUnparsedEntityDecl(void* ctx, const xmlChar* name, const xmlChar*, const xmlChar*, const xmlChar*) {
    state(ctx).refuse("External entities are not allowed: " + text(name));
}

xmlParserInputPtr onResolveEntity(void*, const xmlChar*, const xmlChar*) { return nullptr; }

// The document names an external document type. Only the resolver may serve
// it, from memory. Nothing of it is used: the reader neither validates nor
// substitutes entities, and the document types the engine carries declare
// only elements and required attributes, so serving one changes no event; a
// document type that no resolver serves is simply not read.
void onExternalSubset(void* ctx, const xmlChar*, const xmlChar* externalId, const xmlChar* systemId) {
    State& s = state(ctx);
    if (externalId == nullptr && systemId == nullptr) return;
    s.guarded([&] {
        if (*s.resolver) (void)(*s.resolver)(text(externalId), text(systemId));
    });
}

// libxml2 reports some faults (encoding conversion) through its generic
// channel, which writes to the console; the context keeps them as well.
void silentGenericError(void*, const char*, ...) {}

void onStructuredError(void*, xmlErrorPtr) {
    // Kept by the context (xmlCtxtGetLastError); nothing goes to the console.
}

xmlSAXHandler makeHandler() {
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = onStartElement;
    sax.endElementNs = onEndElement;
    sax.characters = onCharacters;
    sax.cdataBlock = onCharacters;
    sax.getEntity = onGetEntity;
    sax.getParameterEntity = onGetParameterEntity;
    sax.entityDecl = onEntityDecl;
    sax.unparsedEntityDecl = onUnparsedEntityDecl;
    sax.resolveEntity = onResolveEntity;
    sax.externalSubset = onExternalSubset;
    sax.serror = onStructuredError;
    return sax;
}

std::string lastError(xmlParserCtxtPtr ctxt) {
    const xmlError* e = xmlCtxtGetLastError(ctxt);
    if (e == nullptr || e->message == nullptr) return "malformed XML document";
    std::string message = e->message;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return "line " + std::to_string(e->line) + ": " + message;
}

struct ContextDeleter {
    void operator()(xmlParserCtxtPtr ctxt) const {
        if (ctxt->myDoc != nullptr) xmlFreeDoc(ctxt->myDoc);
        xmlFreeParserCtxt(ctxt);
    }
};

class TreeBuilder : public XmlEventParser::Handler {
public:
    void startElement(const std::string& name, const std::string& localName, const std::string& namespaceUri,
                      const std::vector<XmlElement::Attribute>& attributes) override {
        auto element = std::make_shared<XmlElement>(name, localName, namespaceUri, attributes);
        if (open_.empty()) {
            root_ = element;
        } else {
            open_.back()->addChild(element);
        }
        open_.push_back(std::move(element));
    }
    void endElement(const std::string&) override {
        if (!open_.empty()) open_.pop_back();
    }
    void characters(std::string_view t) override {
        if (!open_.empty()) open_.back()->appendText(t.data(), t.size());
    }
    std::shared_ptr<XmlElement> root() const { return root_; }

private:
    std::shared_ptr<XmlElement> root_;
    std::vector<std::shared_ptr<XmlElement>> open_;
};

}  // namespace

void XmlEventParser::setMaxBytes(int64_t maxBytes) {
    if (maxBytes < 1) throw platform::IllegalArgumentException("maxBytes must be positive");
    maxBytes_ = maxBytes;
}

void XmlEventParser::parse(platform::InputStream& in, Handler& handler) {
    initialiseLibrary();
    // The generic channel is the calling thread's own in libxml2.
    xmlSetGenericErrorFunc(nullptr, silentGenericError);
    static const xmlSAXHandler sax = makeHandler();
    State s{&handler, &resolver_, nullptr, nullptr, {}};
    xmlSAXHandler saxCopy = sax;
    std::unique_ptr<xmlParserCtxt, ContextDeleter> ctxt(
        xmlCreatePushParserCtxt(&saxCopy, &s, nullptr, 0, nullptr));
    if (!ctxt) throw XmlParseException("Could not create an XML parser");
    ctxt->_private = &ourContext;
    s.ctxt = ctxt.get();
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // The options reset the handler's flags; loading and substituting stay off.
    ctxt->replaceEntities = 0;
    ctxt->loadsubset = 0;
    ctxt->validate = 0;

    uint8_t buf[4096];
    int64_t total = 0;
    bool stopped = false;
    for (;;) {
        const int32_t n = in.read(buf, 0, static_cast<int32_t>(sizeof buf));
        if (n < 0) break;
        if (n == 0) continue;
        total += n;
        if (total > maxBytes_)
            throw XmlParseException("XML document longer than " + std::to_string(maxBytes_) + " bytes");
        xmlParseChunk(ctxt.get(), reinterpret_cast<const char*>(buf), n, 0);
        if (s.failure) std::rethrow_exception(s.failure);
        if (!s.refusal.empty()) throw XmlParseException(s.refusal);
        if (!ctxt->wellFormed || ctxt->disableSAX) {
            stopped = true;
            break;
        }
    }
    if (!stopped) xmlParseChunk(ctxt.get(), nullptr, 0, 1);
    if (s.failure) std::rethrow_exception(s.failure);
    if (!s.refusal.empty()) throw XmlParseException(s.refusal);
    if (!ctxt->wellFormed) throw XmlParseException(lastError(ctxt.get()));
}

std::shared_ptr<XmlElement> XmlEventParser::parseDocument(platform::InputStream& in) {
    TreeBuilder builder;
    parse(in, builder);
    if (!builder.root()) throw XmlParseException("XML document without a root element");
    return builder.root();
}

}  // namespace thex
