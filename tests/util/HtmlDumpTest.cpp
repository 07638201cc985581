/*
 * Checks how nested values are written as HTML: none as an italic null, scalars as text, lists and
 * maps as tables with one row per entry. Each case goes through one helper that dumps into a
 * string, with escaping on or off.
 */
#include "util/HtmlDump.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using util::HtmlDump;
using Value = util::HtmlDump::Value;

std::string dumped(const Value& v, bool escape) {
    std::ostringstream out;
    HtmlDump::dump(v, out, escape);
    return out.str();
}

TEST(HtmlDump, Texts) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    // Each source character is escaped once and the output is not scanned again, so "<" gives
    // "&lt;" and not "&amp;lt;".
    const Case cases[] = {
        {"a<b&c", "a&lt;b&amp;c"},
        {"plain", "plain"},
        {"", ""},
        // Entities already present are escaped once more, never twice.
        {"&amp;", "&amp;amp;"},
        {"<>&", "&lt;&gt;&amp;"},
        {"&&>><<", "&amp;&amp;&gt;&gt;&lt;&lt;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dumped(c.text, true), c.escaped) << c.text;
        EXPECT_EQ(dumped(c.text, false), c.text);
    }
}

TEST(HtmlDump, NoneAndScalars) {
    EXPECT_EQ(dumped(Value(), true), "<i>null</i>");
    EXPECT_EQ(dumped(nullptr, false), "<i>null</i>");
    // A null pointer typed as text must be treated as none, since reading it as a string would be
    // undefined.
    EXPECT_EQ(dumped(static_cast<const char*>(nullptr), false), "<i>null</i>");
    EXPECT_EQ(dumped(42, true), "42");
    EXPECT_EQ(dumped(int64_t{-7}, true), "-7");
    EXPECT_EQ(dumped(true, true), "true");
}

TEST(HtmlDump, ListsAndMapsNestInEntryOrder) {
    EXPECT_EQ(dumped(Value::list({}), true), "<table border=1></table>");
    EXPECT_EQ(dumped(Value::list({"a", Value(), 3}), true),
              "<table border=1><tr><td>a</td></tr><tr><td><i>null</i></td></tr><tr><td>3</td></tr></table>");

    // "z<" stands before "a" on purpose: a map that sorted its keys would swap the rows.
    Value map = Value::map({{"z<", Value::list({"x&y"})}, {"a", Value()}});
    EXPECT_EQ(dumped(map, true),
              "<table border=1>"
              "<tr><td>z&lt;</td><td><table border=1><tr><td>x&amp;y</td></tr></table></td></tr>"
              "<tr><td>a</td><td><i>null</i></td></tr>"
              "</table>");
    // Switching escaping off reaches keys and nested values alike.
    EXPECT_EQ(dumped(map, false),
              "<table border=1>"
              "<tr><td>z<</td><td><table border=1><tr><td>x&y</td></tr></table></td></tr>"
              "<tr><td>a</td><td><i>null</i></td></tr>"
              "</table>");
}

TEST(HtmlDump, MapKeysMayBeStructured) {
    Value map = Value::map({{Value::list({1}), "v"}});
    EXPECT_EQ(dumped(map, true),
              "<table border=1><tr><td><table border=1><tr><td>1</td></tr></table></td><td>v</td></tr></table>");
}

}  // namespace
