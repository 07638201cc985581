#pragma once
// Writes nested values (maps, lists, texts) as nested HTML tables, for the
// status page.

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace util {

class HtmlDump {
public:
    // Replaced in this order, so that no inserted entity is replaced again.
    static constexpr std::array<const char*, 3> HTML_BEFORE{"&", ">", "<"};
    static constexpr std::array<const char*, 3> HTML_AFTER{"&amp;", "&gt;", "&lt;"};

    // A dumpable value: none, a text, a list of values or a map kept in its
    // own entry order. Numbers and flags become their decimal / "true" text.
    class Value {
    public:
        enum class Kind { NONE, TEXT, LIST, MAP };
        using Entry = std::pair<Value, Value>;

        Value() = default;
        Value(std::nullptr_t) {}
        Value(std::string text) : kind_(Kind::TEXT), text_(std::move(text)) {}
        // A null pointer is none.
        Value(const char* text) : kind_(text ? Kind::TEXT : Kind::NONE), text_(text ? text : "") {}
        Value(bool flag) : kind_(Kind::TEXT), text_(flag ? "true" : "false") {}
        template <typename T,
                  std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
        Value(T number) : kind_(Kind::TEXT), text_(std::to_string(number)) {}

        static Value list(std::vector<Value> items) {
            Value v;
            v.kind_ = Kind::LIST;
            v.items_ = std::move(items);
            return v;
        }
        static Value map(std::vector<Entry> entries) {
            Value v;
            v.kind_ = Kind::MAP;
            v.entries_ = std::move(entries);
            return v;
        }

        Kind kind() const { return kind_; }
        const std::string& text() const { return text_; }
        const std::vector<Value>& items() const { return items_; }
        const std::vector<Entry>& entries() const { return entries_; }

    private:
        Kind kind_ = Kind::NONE;
        std::string text_;
        std::vector<Value> items_;
        std::vector<Entry> entries_;
    };

    HtmlDump() = delete;

    // Writes the value; escape is passed down to every nested value. Failures
    // of the stream (when it throws) pass through.
    static void dump(const Value& value, std::ostream& out, bool escape);

    // The text with "&", ">" and "<" replaced by their entities.
    static std::string escapeHtml(const std::string& text);
};

}  // namespace util
