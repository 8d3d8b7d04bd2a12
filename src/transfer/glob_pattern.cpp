/*
 * Turns a shell pattern into a flat list of tokens once, then runs that list over a text without
 * backtracking. read() fills tokens_ and, through readSet(), sets_, which a token refers to by
 * index. matchesFrom() keeps one flag per byte position and has step() carry the flags through one
 * token after another, so the work grows with tokens times bytes however many stars there are.
 * Pattern sets and text are both decoded by characterAt(), so they agree on what one character is.
 */
#include "glob_pattern.h"

#include "display_text.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace vantro {
namespace {

const std::map<std::string, int (*)(int)> kNamedClasses = {
    {"alnum", ::isalnum}, {"alpha", ::isalpha}, {"blank", ::isblank}, {"cntrl", ::iscntrl},
    {"digit", ::isdigit}, {"graph", ::isgraph}, {"lower", ::islower}, {"print", ::isprint},
    {"punct", ::ispunct}, {"space", ::isspace}, {"upper", ::isupper}, {"xdigit", ::isxdigit}};

constexpr char kUnclosedBracket[] = "[ に対応する ] がありません";

// Decides whether escapes count at all: "a\b" is three literal bytes, while in "a\b?" the
// backslash is dropped and only the b is kept.
bool isWild(const std::string& pattern)
{
    return pattern.find_first_of("*?[") != std::string::npos;
}

// The character that starts at text[i] and its length in bytes: a whole
// UTF-8 sequence, or one byte where the bytes make none.
char32_t characterAt(const std::string& text, std::size_t i, std::size_t& length)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    length = validSequenceLength(text, i);
    if (length <= 1) {
        length = 1;
        return byte(i);
    }
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t code = byte(i) & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        code = (code << 6) | (byte(i + k) & 0x3F);
    return code;
}

} // namespace

bool GlobPattern::CharacterSet::contains(char32_t c) const
{
    // The first end of a range counts even where the range runs backwards.
    const auto inRange = [c](const auto& range) { return c == range.first || (c >= range.first && c <= range.second); };
    // The <cctype> functions are defined only for unsigned char values and EOF, so larger code
    // points must not reach them. Beyond ASCII no class matches.
    const auto inClass = [c](auto is) { return c < 0x80 && is(static_cast<int>(c)) != 0; };
    const bool found = std::any_of(ranges.begin(), ranges.end(), inRange)
                       || std::any_of(classes.begin(), classes.end(), inClass);
    return found != negated;
}

// "[...]" from just after its "[" to just after its "]": "!" or "^" first
// negates, a "]" first is itself, "a-z" is a range, "[:digit:]" a class.
bool GlobPattern::readSet(const std::string& pattern, std::size_t& i, std::string& problem)
{
    CharacterSet set;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        set.negated = true;
        ++i;
    }
    const auto characterOf = [&pattern](std::size_t& at) {
        // The loop below sees the backslash, not what follows it, so "\]" does not close the set.
        if (pattern[at] == '\\' && at + 1 < pattern.size())
            ++at;
        std::size_t length = 1;
        const char32_t c = characterAt(pattern, at, length);
        at += length;
        return c;
    };
    // A negation sign is already skipped here, so in "[!]a]" the "]" still counts as first and is
    // a member.
    for (bool first = true; i < pattern.size(); first = false) {
        if (pattern[i] == ']' && !first) {
            ++i;
            sets_.push_back(set);
            tokens_.push_back({Kind::Set, 0, sets_.size() - 1});
            return true;
        }
        if (pattern.compare(i, 2, "[:") == 0) {
            // Without a later ":]" the "[" is read as an ordinary member.
            if (const std::size_t end = pattern.find(":]", i + 2); end != std::string::npos) {
                const std::string name = pattern.substr(i + 2, end - i - 2);
                const auto named = kNamedClasses.find(name);
                if (named == kNamedClasses.end()) {
                    problem = "[:" + name + ":] という文字クラスはありません";
                    return false;
                }
                set.classes.push_back(named->second);
                i = end + 2;
                continue;
            }
        }
        const char32_t low = characterOf(i);
        char32_t high = low;
        // A "-" just before "]" is a member: "[a-]" holds "a" and "-". In "[a-c-e]" the range a-c
        // is used up first, which leaves "-" and "e" as single characters.
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
            ++i;
            high = characterOf(i);
        }
        set.ranges.emplace_back(low, high);
    }
    problem = kUnclosedBracket;
    return false;
}

bool GlobPattern::read(const std::string& pattern, std::string& problem)
{
    tokens_.clear();
    sets_.clear();
    if (!isWild(pattern)) {
        for (const char c : pattern)
            tokens_.push_back({Kind::Byte, c});
        return true;
    }
    for (std::size_t i = 0; i < pattern.size();) {
        const char c = pattern[i++];
        if (c == '\\') {
            if (i == pattern.size()) {
                problem = "最後の \\ の後に文字がありません";
                return false;
            }
            tokens_.push_back({Kind::Byte, pattern[i++]});
        } else if (c == '*') {
            const std::size_t run = pattern.find_first_not_of('*', i);
            const bool stars = run != i;  // "**", and "***" as well
            i = run == std::string::npos ? pattern.size() : run;
            tokens_.push_back({stars ? Kind::Stars : Kind::Star});
        } else if (c == '?') {
            tokens_.push_back({Kind::AnyCharacter});
        } else if (c == '[') {
            if (!readSet(pattern, i, problem))
                return false;
        } else {
            tokens_.push_back({Kind::Byte, c});
        }
    }
    return true;
}

// One token of the pattern over the text: next[j] is whether the pattern
// up to this token can end at byte j, where at says the same for the
// pattern before it.
void GlobPattern::step(const Token& token, const std::string& text, const std::vector<char>& at,
                       std::vector<char>& next) const
{
    const std::size_t n = text.size();
    // The buffers are swapped after each token, so next still holds older flags.
    std::fill(next.begin(), next.end(), 0);
    switch (token.kind) {
    case Kind::Byte:
        for (std::size_t i = 0; i < n; ++i)
            next[i + 1] = at[i] && text[i] == token.byte;
        return;
    case Kind::AnyCharacter:
    case Kind::Set:
        for (std::size_t i = 0; i < n; ++i) {
            // Even a negated set such as "[!a]" refuses a "/".
            if (!at[i] || text[i] == '/')
                continue;
            std::size_t length = 1;
            const char32_t c = characterAt(text, i, length);
            if (token.kind == Kind::AnyCharacter || sets_[token.set].contains(c))
                next[i + length] = 1;
        }
        return;
    case Kind::Star:
    case Kind::Stars:
        next[0] = at[0];
        // Either the star takes nothing more (at[j]) or it grows by one byte from next[j - 1],
        // which is why j must ascend. For "a*c" over "abc" the flags after "a" are 0100, after the
        // star 0111, and after "c" 0001: a match.
        for (std::size_t j = 1; j <= n; ++j)
            next[j] = at[j] || (next[j - 1] && (token.kind == Kind::Stars || text[j - 1] != '/'));
        return;
    }
}

// Each start indexes the flags, so it may be at most text.size(). All starts are followed in the
// same pass. A pattern without tokens matches only where a start is the end of the text.
bool GlobPattern::matchesFrom(const std::string& text, const std::vector<std::size_t>& starts) const
{
    // Kept from call to call: the walk asks for every entry of IN.
    thread_local std::vector<char> at;
    thread_local std::vector<char> next;
    at.assign(text.size() + 1, 0);
    next.assign(text.size() + 1, 0);
    for (const std::size_t start : starts)
        at[start] = 1;
    for (const Token& token : tokens_) {
        step(token, text, at, next);
        at.swap(next);
        // With no position left, later tokens cannot bring one back.
        if (std::find(at.begin(), at.end(), 1) == at.end())
            return false;
    }
    return at[text.size()] != 0;
}

} // namespace vantro
