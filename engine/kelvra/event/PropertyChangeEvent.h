#pragma once
// A named property of a source changed from one value to another. The range
// sources report their state changes this way (property "state", old and new
// state as int32_t). Owns its source as DownloadEvent does.

#include "kelvra/event/PropertyChangeSource.h"
#include "util/EventObject.h"

#include <any>
#include <memory>
#include <string>

namespace kelvra::event {

class PropertyChangeEvent : public util::EventObject {
public:
    // Fails with platform::IllegalArgumentException "null source" without a
    // source. An empty value stands for none.
    PropertyChangeEvent(std::shared_ptr<PropertyChangeSource> source, std::string propertyName, std::any oldValue,
                        std::any newValue);

    const std::shared_ptr<PropertyChangeSource>& getSource() const { return source_; }
    const std::string& getPropertyName() const { return propertyName_; }
    const std::any& getOldValue() const { return oldValue_; }
    const std::any& getNewValue() const { return newValue_; }

    // "kelvra::event::PropertyChangeEvent[propertyName=state; oldValue=0;
    // newValue=1; source=...]"; values other than numbers, booleans and texts
    // print as their type.
    std::string toString() const override;

private:
    std::shared_ptr<PropertyChangeSource> source_;
    std::string propertyName_;
    std::any oldValue_;
    std::any newValue_;
};

}  // namespace kelvra::event
