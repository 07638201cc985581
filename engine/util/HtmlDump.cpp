/*
 * Renders a Value tree by recursion: a map or list opens a bordered table and calls dump again for
 * its cells, so nesting in the data becomes nesting of tables. Output goes to the stream as the
 * walk proceeds, so a stream that throws midway is left with an unclosed table.
 */
#include "util/HtmlDump.h"

#include <cstring>

namespace util {

std::string HtmlDump::escapeHtml(const std::string& text) {
    std::string out = text;
    for (size_t r = 0; r < HTML_BEFORE.size(); ++r) {
        const size_t beforeLen = std::strlen(HTML_BEFORE[r]);
        const size_t afterLen = std::strlen(HTML_AFTER[r]);
        // The search resumes behind the inserted entity, because "&amp;" itself contains "&" and
        // would be found again without end: in "a&b" the match is at 1 and the next search starts
        // at 6.
        for (size_t pos = out.find(HTML_BEFORE[r]); pos != std::string::npos;
             pos = out.find(HTML_BEFORE[r], pos + afterLen)) {
            out.replace(pos, beforeLen, HTML_AFTER[r]);
        }
    }
    return out;
}

void HtmlDump::dump(const Value& value, std::ostream& out, bool escape) {
    switch (value.kind()) {
        case Value::Kind::NONE:
            out << "<i>null</i>";
            return;
        case Value::Kind::MAP:
            out << "<table border=1>";
            for (const auto& [key, item] : value.entries()) {
                out << "<tr><td>";
                dump(key, out, escape);
                out << "</td><td>";
                dump(item, out, escape);
                out << "</td></tr>";
            }
            out << "</table>";
            return;
        case Value::Kind::LIST:
            out << "<table border=1>";
            for (const auto& item : value.items()) {
                out << "<tr><td>";
                dump(item, out, escape);
                out << "</td></tr>";
            }
            out << "</table>";
            return;
        case Value::Kind::TEXT:
            // Map keys pass through here too; without escape, markup inside a text reaches the
            // page as markup.
            out << (escape ? escapeHtml(value.text()) : value.text());
            return;
    }
}

}  // namespace util
