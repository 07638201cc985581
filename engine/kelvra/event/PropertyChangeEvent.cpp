/*
 * Stores a property change whose two values may be of any type, and prints it by testing each
 * value against a short list of known types.
 */
#include "kelvra/event/PropertyChangeEvent.h"

#include "kelvra/event/EventText.h"
#include "util/ListenerMethods.h"

#include <cstdint>
#include <typeinfo>
#include <utility>

namespace kelvra::event {

namespace {

std::string valueText(const std::any& value) {
    if (!value.has_value()) return "null";
    if (auto* v = std::any_cast<int32_t>(&value)) return std::to_string(*v);
    if (auto* v = std::any_cast<int64_t>(&value)) return std::to_string(*v);
    if (auto* v = std::any_cast<bool>(&value)) return *v ? "true" : "false";
    if (auto* v = std::any_cast<double>(&value)) return std::to_string(*v);
    if (auto* v = std::any_cast<std::string>(&value)) return *v;
    // A string literal put into a std::any is held as const char*, not std::string. The inner test
    // is needed because building a std::string from a null pointer is undefined.
    if (auto* v = std::any_cast<const char*>(&value)) return *v ? *v : "null";
    return util::ListenerMethodTable::className(value.type());
}

}  // namespace

PropertyChangeEvent::PropertyChangeEvent(std::shared_ptr<PropertyChangeSource> source, std::string propertyName,
                                         std::any oldValue, std::any newValue)
    : util::EventObject(EventSource::identityOf(source.get())),
      source_(std::move(source)),
      propertyName_(std::move(propertyName)),
      oldValue_(std::move(oldValue)),
      newValue_(std::move(newValue)) {}

std::string PropertyChangeEvent::toString() const {
    return util::ListenerMethodTable::className(typeid(*this)) + "[propertyName=" + propertyName_ +
           "; oldValue=" + valueText(oldValue_) + "; newValue=" + valueText(newValue_) +
           "; source=" + eventtext::of(source_.get()) + "]";
}

}  // namespace kelvra::event
