#pragma once
// The pieces shared by the two URN parsers: splitting at ":" and "/", and the
// digest named in a URN.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace thex {
class MessageDigest;
}

namespace kelvrautil {

class UrnTokens {
public:
    UrnTokens() = delete;

    // Tokens between runs of ':' and '/'; separators at either end give none.
    static std::vector<std::string_view> tokenize(std::string_view text);

    // The digest of a name as written; platform::ParseException "Algorithm " +
    // name + " is not a validmessage digest algorithm" for an unknown one.
    static std::unique_ptr<thex::MessageDigest> digestFor(std::string_view name);

    // platform::ParseException "Expected \"" + word + "\"" unless token == word.
    static void expectToken(std::string_view token, const char* word);

    static void checkLength(size_t length, const thex::MessageDigest& digest);

    // platform::ParseException "Not a Base32 hash: " + text for a hash text
    // with characters outside the alphabet. The decoder skips them, so such
    // a text of the right length would name a hash other than the one
    // written, and content checked against it would fail as corrupt.
    static void checkBase32(std::string_view text);
};

}  // namespace kelvrautil
