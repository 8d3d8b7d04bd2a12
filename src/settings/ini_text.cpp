#include "ini_text.h"

#include <QByteArrayView>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <iconv.h>

namespace vantro::ini {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// An iconv descriptor that is closed on every way out.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
    ~Converter() { if (valid()) ::iconv_close(cd_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

void appendLatin1(std::string& out, unsigned char byte)
{
    if (byte < 0x80) {
        out += static_cast<char>(byte);
        return;
    }
    out += static_cast<char>(0xC0 | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3F));
}

std::string fromCp932(std::string_view bytes)
{
    Converter converter("UTF-8", "CP932");
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    char* in = const_cast<char*>(bytes.data());  // iconv never writes through it
    std::size_t inLeft = bytes.size();
    char buffer[4096];
    while (inLeft > 0) {
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        const bool converted = converter.valid()
            && ::iconv(converter.get(), &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
        const bool bufferFull = !converted && converter.valid() && errno == E2BIG;
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        if (!converted && !bufferFull) {
            appendLatin1(out, static_cast<unsigned char>(*in));
            ++in;
            --inLeft;
        }
    }
    return out;
}

// One line of the text; its end is "\n", "\r\n", or the end of the text.
struct Line {
    std::size_t begin = 0;
    std::size_t contentEnd = 0;  // where the line end begins
    std::size_t end = 0;         // after the line end
};

// Calls onLine for each line until it returns false.
template <typename OnLine>
void forEachLine(std::string_view text, OnLine onLine)
{
    for (std::size_t begin = 0; begin < text.size();) {
        const std::size_t lf = text.find('\n', begin);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        std::size_t contentEnd = lf == std::string_view::npos ? text.size() : lf;
        // A CR that ends the file belongs to its line end too, as in a CRLF
        // file cut short: otherwise adding the LF later would change the value.
        if (contentEnd > begin && text[contentEnd - 1] == '\r')
            --contentEnd;
        if (!onLine(Line{begin, contentEnd, end}))
            return;
        begin = end;
    }
}

enum class Kind { Other, Header, Key };

struct ParsedLine {
    Kind kind = Kind::Other;
    QString name;
    std::size_t valueStart = 0;  // for a key: after the "=" and the spaces behind it
};

QString decode(std::string_view bytes)
{
    // QString::fromUtf8 would drop a byte-order mark that begins the piece:
    // a value or name may begin with that character too.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

template <typename IsBlank>
QString trimWhere(const QString& text, IsBlank isBlank)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && isBlank(text[first]))
        ++first;
    while (last > first && isBlank(text[last - 1]))
        --last;
    return text.mid(first, last - first);
}

// A tab around a name is never part of it; around a value it is.
QString trimName(const QString& name)
{
    return trimWhere(name, [](QChar c) { return c == u' ' || c == u'\t'; });
}

// Bytes are looked at only where they are ASCII, which never occurs inside a
// multi-byte UTF-8 character.
ParsedLine parseLine(std::string_view text, const Line& line)
{
    std::size_t begin = line.begin;
    if (begin == 0 && text.starts_with(kByteOrderMark))
        begin = kByteOrderMark.size();
    const std::string_view body = text.substr(begin, line.contentEnd - begin);
    const std::size_t first = body.find_first_not_of(" \t");
    if (first == std::string_view::npos || body[first] == ';')
        return {};
    if (body[first] == '[') {
        const std::size_t close = body.find(']', first);
        if (close == std::string_view::npos)
            return {};
        return {Kind::Header, trimName(decode(body.substr(first + 1, close - first - 1))), 0};
    }
    const std::size_t equals = body.find('=');
    if (equals == std::string_view::npos)
        return {};
    const std::size_t value = std::min(body.find_first_not_of(' ', equals + 1), body.size());
    return {Kind::Key, trimName(decode(body.substr(0, equals))), begin + value};
}

bool sameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Where a key and its section are in the text.
struct Place {
    std::optional<std::pair<std::size_t, std::size_t>> value;  // the key's value bytes
    std::optional<std::size_t> sectionEnd;  // after the first such section's last key line
};

Place locate(std::string_view text, const QString& section, const QString& key)
{
    Place place;
    bool inSection = false;
    int sectionsSeen = 0;
    forEachLine(text, [&](const Line& line) {
        const ParsedLine parsed = parseLine(text, line);
        if (parsed.kind == Kind::Header) {
            inSection = sameName(parsed.name, section);
            if (inSection && ++sectionsSeen == 1)
                place.sectionEnd = line.end;
        } else if (parsed.kind == Kind::Key && inSection) {
            if (sameName(parsed.name, key)) {
                place.value = {parsed.valueStart, line.contentEnd};
                return false;
            }
            if (sectionsSeen == 1)
                place.sectionEnd = line.end;
        }
        return true;
    });
    return place;
}

QString unquote(const QString& value)
{
    if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
        return value.mid(1, value.size() - 2);
    return value;
}

// A NUL ends a value as it ends the text a profile read gives back: what a
// damaged file holds behind it is not part of the path.
QString beforeFirstNul(const QString& value)
{
    const qsizetype nul = value.indexOf(QChar(0));
    return nul < 0 ? value : value.left(nul);
}

QString withoutLineBreaks(QString value)
{
    return value.replace(u'\r', u' ').replace(u'\n', u' ');
}

// Spaces around a value are never read back, so they are not stored; that
// also keeps a rewrite of the same value byte for byte the same. A value that
// itself begins and ends with a quote gets a pair of our own around it, which
// reading removes.
std::string storedValue(const QString& value)
{
    QString stored = trimSpaces(withoutLineBreaks(value));
    if (unquote(stored) != stored)
        stored = u'"' + stored + u'"';
    return stored.toStdString();
}

// The file's own line end for lines we add; a new file gets LF.
std::string_view lineEndOf(std::string_view text)
{
    const std::size_t lf = text.find('\n');
    return lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

// What the last line needs before anything can follow it.
std::string_view finishLastLine(std::string_view text, std::string_view lineEnd)
{
    if (text.empty() || text.ends_with('\n'))
        return {};
    return text.ends_with('\r') ? "\n" : lineEnd;
}

bool endsWithEmptyLine(std::string_view text)
{
    if (text.ends_with("\r\n"))
        text.remove_suffix(2);
    else if (text.ends_with('\n') || text.ends_with('\r'))
        text.remove_suffix(1);
    else
        return text.empty();
    return text.empty() || text.ends_with('\n');
}

std::string newSection(std::string_view text, const QString& section, std::string_view lineEnd)
{
    std::string lines(finishLastLine(text, lineEnd));
    if (!endsWithEmptyLine(text))
        lines += lineEnd;  // a blank line between sections, for the reader
    lines += '[' + section.toStdString() + ']';
    lines += lineEnd;
    return lines;
}

} // namespace

std::string toUtf8(std::string bytes)
{
    if (QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())).isValidUtf8())
        return bytes;
    return fromCp932(bytes);
}

QString trimSpaces(const QString& text)
{
    return trimWhere(text, [](QChar c) { return c == u' '; });
}

QString readBackOf(const QString& value)
{
    return trimSpaces(beforeFirstNul(withoutLineBreaks(value)));
}

bool isUsableSection(const QString& section)
{
    const QString name = trimName(section);
    return !name.isEmpty() && !name.contains(u']') && !name.contains(u'\r') && !name.contains(u'\n');
}

bool isUsableKey(const QString& key)
{
    const QString name = trimName(key);
    return !name.isEmpty() && !name.startsWith(u';') && !name.startsWith(u'[') && !name.contains(u'=')
        && !name.contains(u'\r') && !name.contains(u'\n');
}

std::optional<QString> findValue(std::string_view text, const QString& section, const QString& key)
{
    if (!isUsableSection(section) || !isUsableKey(key))
        return std::nullopt;
    const Place place = locate(text, trimName(section), trimName(key));
    if (!place.value)
        return std::nullopt;
    const auto [from, to] = *place.value;
    return beforeFirstNul(unquote(trimSpaces(decode(text.substr(from, to - from)))));
}

std::optional<Edit> planWrite(std::string_view text, const QString& section, const QString& key,
                              const QString& value)
{
    if (!isUsableSection(section) || !isUsableKey(key))
        return std::nullopt;
    const QString sectionName = trimName(section);
    const QString keyName = trimName(key);
    const Place place = locate(text, sectionName, keyName);
    if (place.value)
        return Edit{place.value->first, place.value->second, storedValue(value)};

    const std::string_view lineEnd = lineEndOf(text);
    std::string keyLine = keyName.toStdString() + '=' + storedValue(value);
    keyLine += lineEnd;
    if (place.sectionEnd) {
        const std::size_t at = *place.sectionEnd;
        const std::string_view before = at == text.size() ? finishLastLine(text, lineEnd) : "";
        return Edit{at, at, std::string(before) + keyLine};
    }
    return Edit{text.size(), text.size(), newSection(text, sectionName, lineEnd) + keyLine};
}

} // namespace vantro::ini
