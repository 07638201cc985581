/*
 * Holds one process-wide map of text properties, seeded on first use from the environment, the
 * user database and uname, then read and changed under a mutex. Callers receive copies, so nothing
 * they hold depends on the lock. The typed getters fetch the text and fall back to the default
 * when it is absent or not acceptable as a whole. The scoped class changes one property for its
 * lifetime and then puts the earlier state back.
 */
#include "platform/SystemProperties.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace platform {

namespace {

struct Table {
    std::mutex mutex;
    std::map<std::string, std::string> values;

    // Runs once, inside the static initialisation in table(), so it fills values without taking
    // the mutex.
    Table() {
        const char* home = std::getenv("HOME");
        // An empty HOME counts as unset. If the user database gives no directory either, user.home
        // stays absent instead of being empty.
        if (home && *home) {
            values["user.home"] = std::string(home);
        } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
            values["user.home"] = std::string(pw->pw_dir);
        }
        utsname u{};
        const bool named = uname(&u) == 0;
        std::string os = "Linux";
        // strnlen keeps the copy within the fixed-size field.
        if (named) os.assign(u.sysname, strnlen(u.sysname, sizeof u.sysname));
        values["os.name"] = std::move(os);
        std::string arch = "unknown";
        if (named) arch.assign(u.machine, strnlen(u.machine, sizeof u.machine));
        // Processor names as the native library list spells them: amd64 for
        // 64-bit x86, i386 for the 32-bit kinds.
        if (arch == "x86_64") arch = "amd64";
        else if (arch.size() == 4 && arch[0] == 'i' && arch.compare(2, 2, "86") == 0) arch = "i386";
        // An "i686" machine has become "i386" by now, a name such as "aarch64" passes through
        // unchanged, and "unknown" remains if uname failed.
        values["os.arch"] = std::move(arch);
        const char* tmp = std::getenv("TMPDIR");
        values["io.tmpdir"] = std::string((tmp && *tmp) ? tmp : "/tmp");
        values["line.separator"] = std::string("\n");
    }
};

Table& table() {
    // Leaked on purpose: threads may read properties while the process exits.
    static Table* t = new Table();
    return *t;
}

template <typename T>
T parseNumber(const std::optional<std::string>& text, T defaultValue) {
    if (!text) return defaultValue;
    T value{};
    const char* b = text->data();
    const char* e = b + text->size();
    auto [p, ec] = std::from_chars(b, e, value);
    // The whole text must be used up: "42" reads, while "42k", " 42", empty text and values out of
    // T's range give the default. "+42" does too, since from_chars takes no plus sign, unlike
    // Numbers::parseLong.
    return (ec == std::errc() && p == e) ? value : defaultValue;
}

}  // namespace

std::optional<std::string> SystemProperties::getProperty(const std::string& name) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.values.find(name);
    if (it == t.values.end()) return std::nullopt;
    return it->second;
}

std::string SystemProperties::getProperty(const std::string& name, const std::string& defaultValue) {
    return getProperty(name).value_or(defaultValue);
}

std::optional<std::string> SystemProperties::setProperty(const std::string& name, const std::string& value) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    std::optional<std::string> old;
    auto it = t.values.find(name);
    // Lookup and store happen under one lock, so the value returned is exactly the one replaced,
    // even with other writers about.
    if (it != t.values.end()) old = it->second;
    t.values[name] = value;
    return old;
}

std::optional<std::string> SystemProperties::clearProperty(const std::string& name) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.values.find(name);
    if (it == t.values.end()) return std::nullopt;
    // Moved out before the erase, which destroys the entry.
    std::optional<std::string> old = std::move(it->second);
    t.values.erase(it);
    return old;
}

std::map<std::string, std::string> SystemProperties::getProperties() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.values;
}

bool SystemProperties::getBoolean(const std::string& name, bool defaultValue) {
    auto v = getProperty(name);
    if (!v) return defaultValue;
    std::string lower;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be as plain char. "TRUE" reads as true, but "1", "yes" and " true" give
    // the default.
    for (char c : *v) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "true") return true;
    if (lower == "false") return false;
    return defaultValue;
}

int64_t SystemProperties::getLong(const std::string& name, int64_t defaultValue) {
    return parseNumber<int64_t>(getProperty(name), defaultValue);
}

int32_t SystemProperties::getInteger(const std::string& name, int32_t defaultValue) {
    return parseNumber<int32_t>(getProperty(name), defaultValue);
}

// old_ is read through name_, since the parameter has been moved from by then; this relies on
// name_ being declared before old_. A missing value means the property is cleared for the scope.
ScopedSystemProperty::ScopedSystemProperty(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(SystemProperties::getProperty(name_)) {
    if (value) SystemProperties::setProperty(name_, *value);
    else SystemProperties::clearProperty(name_);
}

// A property that was absent before is removed again, not left empty. Scopes over the same name
// must end in reverse order, as nested blocks do, or an outer value is restored too early. The
// change is visible to all threads meanwhile.
ScopedSystemProperty::~ScopedSystemProperty() {
    if (old_) SystemProperties::setProperty(name_, *old_);
    else SystemProperties::clearProperty(name_);
}

}  // namespace platform
