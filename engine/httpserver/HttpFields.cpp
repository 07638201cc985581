#include "httpserver/HttpFields.h"

#include <algorithm>
#include <string_view>

namespace httpserver {

namespace {

std::string_view trim(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool sameText(std::string_view a, std::string_view b) { return HttpFields::equalsIgnoreCase(a, b); }

}  // namespace

std::optional<std::string> HttpFields::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (sameText(f.first, name)) return f.second;
    return std::nullopt;
}

std::vector<std::string> HttpFields::getValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& f : fields_)
        if (sameText(f.first, name)) values.push_back(f.second);
    return values;
}

std::vector<std::string> HttpFields::getNames() const {
    std::vector<std::string> names;
    for (const auto& f : fields_) {
        // "Accept" followed by "ACCEPT" gives only "Accept".
        bool seen = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return equalsIgnoreCase(n, f.first); });
        if (!seen) names.push_back(f.first);
    }
    return names;
}

bool HttpFields::contains(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return sameText(f.first, name); });
}

bool HttpFields::containsToken(std::string_view name, std::string_view token) const {
    for (const auto& f : fields_) {
        if (!sameText(f.first, name)) continue;
        const std::string_view value = f.second;
        size_t i = 0;
        // With "keep-alive, Upgrade" the first round takes 0 to 10, "keep-alive", and the second
        // starts at 11 and trims " Upgrade" to "Upgrade". The end is then 19, so i becomes 20 and
        // the loop stops. The test is <= so that an empty value or an empty last element is still
        // compared once.
        while (i <= value.size()) {
            size_t j = value.find(',', i);
            if (j == std::string_view::npos) j = value.size();
            if (sameText(trim(value.substr(i, j - i)), token)) return true;
            i = j + 1;
        }
    }
    return false;
}

void HttpFields::add(const std::string& name, const std::string& value) {
    reserveFirst();
    fields_.emplace_back(name, value);
}

void HttpFields::add(std::string&& name, std::string&& value) {
    reserveFirst();
    fields_.emplace_back(std::move(name), std::move(value));
}

void HttpFields::addGrouped(std::string&& name, std::string&& value) {
    reserveFirst();
    for (size_t i = fields_.size(); i-- > 0;) {
        if (sameText(fields_[i].first, name)) {
            fields_.emplace(fields_.begin() + static_cast<std::ptrdiff_t>(i + 1), std::move(name), std::move(value));
            return;
        }
    }
    fields_.emplace_back(std::move(name), std::move(value));
}

void HttpFields::put(const std::string& name, const std::string& value) {
    auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
    if (it == fields_.end()) {
        reserveFirst();
        fields_.emplace_back(name, value);
        return;
    }
    // The first line keeps its place and its spelling and takes the new value; only the lines of
    // that name behind it are erased.
    it->second = value;
    ++it;
    fields_.erase(std::remove_if(it, fields_.end(), [&](const Field& f) { return equalsIgnoreCase(f.first, name); }),
                  fields_.end());
}

bool HttpFields::remove(std::string_view name) {
    auto end = std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameText(f.first, name); });
    // remove_if moves the kept lines forward in their order; a new end short of the old one means
    // that something matched.
    bool removed = end != fields_.end();
    fields_.erase(end, fields_.end());
    return removed;
}

}  // namespace httpserver
