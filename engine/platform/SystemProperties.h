#pragma once
// The process-wide table of system properties: name -> text, read and set by
// every component ("tandrix.", "kelvra.", "com.ravazivadazizod." keys and the
// platform's own). Thread-safe.
//
// Seeded once with the platform's settings:
//   "user.home"  the home directory ($HOME, else the password database)
//   "os.name"    the kernel name as uname reports it ("Linux")
//   "os.arch"    the processor ("amd64" for 64-bit x86, "i386", else as uname says)
//   "io.tmpdir"  the temporary directory ($TMPDIR, else "/tmp")
//   "line.separator" "\n"

#include <map>
#include <optional>
#include <string>

namespace platform {

class SystemProperties {
public:
    static std::optional<std::string> getProperty(const std::string& name);
    static std::string getProperty(const std::string& name, const std::string& defaultValue);
    // Returns the previous value.
    static std::optional<std::string> setProperty(const std::string& name, const std::string& value);
    static std::optional<std::string> clearProperty(const std::string& name);
    // A copy of the whole table, sorted by name.
    static std::map<std::string, std::string> getProperties();

    // Typed readers; a missing or malformed value yields the default. A
    // boolean is "true" or "false" in any letter case; anything else
    // ("yes", "1", "") is malformed.
    static bool getBoolean(const std::string& name, bool defaultValue = false);
    static int64_t getLong(const std::string& name, int64_t defaultValue);
    static int32_t getInteger(const std::string& name, int32_t defaultValue);
};

// Sets a property for the life of the object and restores the old value
// afterwards (tests, scoped overrides).
class ScopedSystemProperty {
public:
    ScopedSystemProperty(std::string name, const std::optional<std::string>& value);
    ~ScopedSystemProperty();
    ScopedSystemProperty(const ScopedSystemProperty&) = delete;
    ScopedSystemProperty& operator=(const ScopedSystemProperty&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace platform
