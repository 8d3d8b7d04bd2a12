/*
 * Reads the files listed in options.excludeFiles whole, one after another in their order, and
 * appends their patterns to options.excluded. The text of each file is split into lines and
 * checked only once it has been read without an error. The first unreadable file or unusable
 * pattern ends the work with a message; the patterns added before it stay in options.excluded.
 */
#include "exclude_files.h"

#include "exclusions.h"
#include "failure_log.h"
#include "terminal_text.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace vantro::cli {
namespace {

// The whole file; a folder fails at its first read.
std::error_code readWholeFile(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {errno, std::system_category()};
    std::error_code error;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // errno is copied here, before close can overwrite it; the test below then leaves the loop
        // for a failure and for the end of the file alike.
        if (got < 0)
            error.assign(errno, std::system_category());
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return error;
}

std::string fileLine(const std::string& path)
{
    return "\nファイル: " + printable(path);
}

// The patterns of one file's text, each checked as --exclude checks it.
bool addPatternsOf(const std::string& path, const std::string& text, CommandLineOptions& options,
                   std::string& error)
{
    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // Without a final newline, end is text.size() and start goes one past it, which ends the
        // loop: "a\nb" gives start 2, then 4.
        start = end + 1;
        // Counted before blank lines and "#" lines are passed over, so the number in the message
        // is the line's place in the file.
        ++lineNumber;
        // This has to come before the test for an empty line, or a blank line ending in "\r\n"
        // would be taken as a pattern. Spaces are kept, so " #x" is a pattern.
        if (line.ends_with('\r'))
            line.pop_back();
        if (line.empty() || line.starts_with('#'))
            continue;
        if (const std::string problem = Exclusions::problemOf(line); !problem.empty()) {
            error = "--exclude-from のパターンが正しくありません: " + line + " (" + problem + ")" + fileLine(path)
                    + " (" + std::to_string(lineNumber) + " 行目)";
            return false;
        }
        options.excluded.push_back(line);
    }
    return true;
}

} // namespace

bool readExcludeFiles(CommandLineOptions& options, std::string& error)
{
    for (const std::string& path : options.excludeFiles) {
        std::string text;
        if (const std::error_code readError = readWholeFile(path, text)) {
            error = "--exclude-from のファイルを読めません (" + japaneseReason(readError) + ")。" + fileLine(path);
            return false;
        }
        if (!addPatternsOf(path, text, options, error))
            return false;
    }
    return true;
}

} // namespace vantro::cli
