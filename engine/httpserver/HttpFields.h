#pragma once
// An ordered list of HTTP header lines. Names are compared without regard
// to letter case and keep the spelling they were given; a name may occur on
// several lines, in the order they were added. Look-ups take views, so that
// a name written in the code is not first copied into a string.

#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <utility>
#include <vector>

namespace httpserver {

class HttpFields {
public:
    using Field = std::pair<std::string, std::string>;

    // The first value of the name.
    std::optional<std::string> get(std::string_view name) const;
    // Every value of the name, in order.
    std::vector<std::string> getValues(std::string_view name) const;
    // Every name once, with the spelling of its first line, in order.
    std::vector<std::string> getNames() const;
    bool contains(std::string_view name) const;
    // Whether one of the name's values, split at commas, equals token
    // without regard to letter case ("Connection: keep-alive, Upgrade").
    bool containsToken(std::string_view name, std::string_view token) const;

    void add(const std::string& name, const std::string& value);
    void add(std::string&& name, std::string&& value);
    // Adds the line after the last line of the same name, or at the end
    // when there is none: the order in which a parsed head lists its lines,
    // a name's lines together.
    void addGrouped(std::string&& name, std::string&& value);
    // Replaces every line of the name with one line.
    void put(const std::string& name, const std::string& value);
    // Removes every line of the name; returns whether there was one.
    bool remove(std::string_view name);
    void clear() { fields_.clear(); }

    const std::vector<Field>& list() const { return fields_; }
    size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

    // ASCII case aside; inline, as the answer's head asks it of every line.
    static bool equalsIgnoreCase(std::string_view a, std::string_view b) {
        return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
    }

private:
    // A request or an answer carries about a dozen fields: room for them at
    // once instead of regrowing (and moving every pair) four times. Inline:
    // every line added asks.
    void reserveFirst() {
        if (fields_.capacity() == 0) fields_.reserve(16);
    }

    std::vector<Field> fields_;
};

}  // namespace httpserver
