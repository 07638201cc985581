#pragma once
// One element of a parsed XML document: its name, its attributes in document
// order, its child elements in document order and the character data directly
// inside it. The tree is built by XmlEventParser::parseDocument; it is a plain
// value once built and may be read from any thread.
//
// Names are the qualified names as written ("prefix:local" or "local");
// a name lookup (getChild, getAttribute) matches only elements and attributes
// in no namespace whose name equals the given one exactly.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace thex {

class XmlElement {
public:
    struct Attribute {
        std::string name;
        std::string localName;
        // Empty for an attribute in no namespace.
        std::string namespaceUri;
        std::string value;
    };

    XmlElement(std::string name, std::string localName, std::string namespaceUri, std::vector<Attribute> attributes);

    const std::string& getName() const { return name_; }
    const std::string& getLocalName() const { return localName_; }
    const std::string& getNamespaceUri() const { return namespaceUri_; }
    const std::vector<Attribute>& getAttributes() const { return attributes_; }
    const std::vector<std::shared_ptr<XmlElement>>& getChildren() const { return children_; }
    // The character data directly inside this element, in document order
    // (the text of child elements not included).
    const std::string& getText() const { return text_; }

    // The value of the attribute of that name in no namespace; none when absent.
    std::optional<std::string> getAttribute(const std::string& name) const;
    // The first child element of that name in no namespace; empty when none.
    std::shared_ptr<XmlElement> getChild(const std::string& name) const;
    // Every such child, in document order.
    std::vector<std::shared_ptr<XmlElement>> getChildren(const std::string& name) const;

    // For the builder.
    void addChild(std::shared_ptr<XmlElement> child) { children_.push_back(std::move(child)); }
    void appendText(const char* text, size_t length) { text_.append(text, length); }

private:
    std::string name_;
    std::string localName_;
    std::string namespaceUri_;
    std::vector<Attribute> attributes_;
    std::vector<std::shared_ptr<XmlElement>> children_;
    std::string text_;
};

}  // namespace thex
