/*
 * Stores operations in a deque and indexes them by name with pointers into it, so find tests just
 * the entries sharing a name, in the order added.
 */
#include "util/ListenerMethods.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace util {

// A copied index would still point into the other table's deque, so it is rebuilt method by
// method.
ListenerMethodTable::ListenerMethodTable(const ListenerMethodTable& other) {
    for (const Method& m : other.methods_) addMethod(m);
}

void ListenerMethodTable::addMethod(Method method) {
    methods_.push_back(std::move(method));
    const Method& added = methods_.back();
    byName_[added.name].push_back(&added);
}

const ListenerMethodTable::Method* ListenerMethodTable::find(const std::string& name, const EventObject& event) const {
    auto it = byName_.find(name);
    if (it == byName_.end()) return nullptr;
    // An entry for a base event type hides later ones for types derived from it.
    for (const Method* m : it->second) {
        if (m->accepts(event)) return m;
    }
    return nullptr;
}

std::string ListenerMethodTable::className(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                      std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

}  // namespace util
