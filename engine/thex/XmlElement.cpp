/*
 * Holds the lookups of the element tree, which are linear scans in document order, so the first
 * match wins and cost grows with the number of attributes or children.
 */
#include "thex/XmlElement.h"

namespace thex {

XmlElement::XmlElement(std::string name, std::string localName, std::string namespaceUri,
                       std::vector<Attribute> attributes)
    : name_(std::move(name)), localName_(std::move(localName)), namespaceUri_(std::move(namespaceUri)),
      attributes_(std::move(attributes)) {}

// An attribute present with an empty value gives an empty string, which differs from nullopt for
// an absent one.
std::optional<std::string> XmlElement::getAttribute(const std::string& name) const {
    for (const Attribute& a : attributes_)
        if (a.namespaceUri.empty() && a.name == name) return a.value;
    return std::nullopt;
}

// The caller shares ownership, so the child outlives its parent if kept.
std::shared_ptr<XmlElement> XmlElement::getChild(const std::string& name) const {
    for (const auto& child : children_)
        if (child->namespaceUri_.empty() && child->name_ == name) return child;
    return nullptr;
}

std::vector<std::shared_ptr<XmlElement>> XmlElement::getChildren(const std::string& name) const {
    std::vector<std::shared_ptr<XmlElement>> found;
    for (const auto& child : children_)
        if (child->namespaceUri_.empty() && child->name_ == name) found.push_back(child);
    return found;
}

}  // namespace thex
