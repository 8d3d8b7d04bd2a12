#pragma once

// One shell pattern, read once and then matched against many paths: "*"
// within a name, "**" across folders, "?" and "[...]" one character, "\"
// to take the next character as it is. No wildcard but "**" ever matches a
// "/". A character is a whole UTF-8 sequence where the bytes make one, a
// single byte otherwise.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vantro {

class GlobPattern {
public:
    // Reads the pattern; false with the reason in words (for the user) when
    // it cannot be read, such as a "[" that is never closed. A pattern
    // without any of "*?[" is taken as it is, a "\" included.
    bool read(const std::string& pattern, std::string& problem);

    // Whether the pattern matches the text from one of the starts (byte
    // offsets, ascending) to its end.
    bool matchesFrom(const std::string& text, const std::vector<std::size_t>& starts) const;
    bool matches(const std::string& text) const { return matchesFrom(text, {0}); }

private:
    // A bracket's set: characters and ranges of them, and named classes.
    struct CharacterSet {
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
        std::vector<int (*)(int)> classes;  // isdigit, isalpha, ...
        bool contains(char32_t c) const;
    };
    enum class Kind { Byte, AnyCharacter, Set, Star, Stars };
    struct Token {
        Kind kind;
        char byte = 0;
        std::size_t set = 0;  // index into sets_
    };

    bool readSet(const std::string& pattern, std::size_t& i, std::string& problem);
    void step(const Token& token, const std::string& text, const std::vector<char>& at,
              std::vector<char>& next) const;

    std::vector<Token> tokens_;
    std::vector<CharacterSet> sets_;
};

} // namespace vantro
