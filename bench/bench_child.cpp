/*
 * Holds the commands that run inside a benchmark child: one run of the transfer core, or a bare
 * walk with one rename per file as the floor for a move. runCoreCommand strips its options from
 * argv, starts the core with a RecordingView in place of a window, and prints the times and counts
 * as key=value pairs. The view only stores texts and notes the moments of its event points, from
 * which the gap, lead and tail come. Results go to stdout and failures to stderr, so a caller can
 * parse the one line.
 */
#include "bench_child.h"

#include "confirmation.h"
#include "run_types.h"
#include "transfer_view.h"
#include "tree_transfer.h"
#include "worker_count.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vantro::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A window that keeps every text it is given, as a real one would, and
// notes how long events had to wait between two chances to be handled.
class RecordingView final : public TransferView {
public:
    void countingFolder(const std::string& path) override { keep(status_, path); }
    void pathInHand(const std::string& path) override { keep(status_, path); }
    void percentHandled(int percent) override { keep(percent_, std::to_string(percent)); }

    void processEvents() override
    {
        const auto now = Clock::now();
        // The first call has no earlier one to measure from; that wait is reported as lead_ms, and
        // the one after the last call as tail_ms. For calls at 3, 10 and 45 ms the gap is 35 ms.
        if (events_ == 0)
            first_ = now;
        else
            maxGap_ = std::max(maxGap_, now - last_);
        last_ = now;
        ++events_;
    }

    // A benchmark tree never meets an existing destination; if it does, the
    // first button keeps the run going and the count shows it.
    FolderAnswer askFolderQuestion(const FolderQuestion& question) override
    {
        keep(question_, question.relativePath);
        ++questions_;
        return FolderAnswer::Yes;
    }

    FileAnswer askFileQuestion(const FileQuestion& question) override
    {
        // Joins the name and both time stamps, as a question shows all three; it counts as a text
        // and as a question.
        keep(question_, question.name + "\n" + question.source.stamp + "\n" + question.dest.stamp);
        ++questions_;
        return FileAnswer::Yes;
    }

    long events() const { return events_; }
    long texts() const { return texts_; }
    long questions() const { return questions_; }
    double maxGapMs() const { return std::chrono::duration<double, std::milli>(maxGap_).count(); }
    Clock::time_point firstEvent() const { return first_; }
    Clock::time_point lastEvent() const { return last_; }

private:
    void keep(std::string& slot, const std::string& text)
    {
        slot = text;
        ++texts_;
    }

    std::string status_, percent_, question_;
    long texts_ = 0;
    long questions_ = 0;
    long events_ = 0;
    Clock::time_point first_{}, last_{};
    Clock::duration maxGap_{};
};

// Prints the total but at most five entries, so 12 failures give "12 failure(s)" and five lines.
void printFailures(const FailureLog& failures)
{
    std::fprintf(stderr, "vantro_bench: the run logged %zu failure(s)\n", failures.totalCount());
    const std::size_t shown = std::min<std::size_t>(failures.totalCount(), 5);
    for (std::size_t i = 0; i < shown; ++i)
        std::fprintf(stderr, "  %s\n", describeFailure(failures.entries()[i]).c_str());
}

// Says whether to descend into an entry. A link to a folder counts as a file, so renameTree moves
// the link itself and does not follow it.
bool isFolderEntry(const std::string& folder, const dirent& entry)
{
    // Some filesystems leave the type unknown; only then is the extra lstat spent. If that fails
    // the entry passes as a file, and the rename reports the trouble.
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat st{};
    return ::lstat((folder + "/" + entry.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in a folder, split into files and subfolders.
bool listNames(const std::string& folder, std::vector<std::string>& files,
               std::vector<std::string>& folders)
{
    // All names are read and the folder is closed before the caller renames anything, so the
    // listing is not disturbed and a deep tree keeps no chain of open folders.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        std::perror(folder.c_str());
        return false;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        (isFolderEntry(folder, *entry) ? folders : files).emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return true;
}

// Files of a folder first, then its subfolders, as the core walks.
bool renameTree(const std::string& source, const std::string& dest, bool isRoot, long& moved)
{
    if (!isRoot && ::mkdir(dest.c_str(), 0755) != 0) {
        std::perror(dest.c_str());
        return false;
    }
    std::vector<std::string> files, folders;
    if (!listNames(source, files, folders))
        return false;
    for (const auto& name : files) {
        if (::rename((source + "/" + name).c_str(), (dest + "/" + name).c_str()) != 0) {
            std::perror(name.c_str());
            return false;
        }
        ++moved;
    }
    for (const auto& name : folders) {
        if (!renameTree(source + "/" + name, dest + "/" + name, false, moved))
            return false;
    }
    return true;
}

// "--attributes off" runs the core without owners, xattrs, ACLs, holes and
// hard links, to measure what carrying them costs; "on" is the default.
bool takeAttributesOption(int& argc, char** argv, RunOptions& options)
{
    const char* value = nullptr;
    if (!takeOption(argc, argv, "--attributes", value))
        return false;
    // Not given, so options keeps its default.
    if (!value)
        return true;
    if (std::strcmp(value, "on") != 0 && std::strcmp(value, "off") != 0)
        return false;
    options.keepAttributes = std::strcmp(value, "on") == 0;
    return true;
}

} // namespace

bool takeOption(int& argc, char** argv, const char* name, const char*& value)
{
    // Starts at 2, behind the program and the sub-command. Only the first match is taken; a
    // repeated option stays in argv and fails the caller's count of arguments.
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], name) != 0)
            continue;
        if (i + 1 >= argc)
            return false;
        value = argv[i + 1];
        // Closes the gap, null included. From "vantro_bench run-core --workers 4 copy SRC DST",
        // argc 7, "copy" moves to argv[2], DST to argv[4] and the null to argv[5], and argc
        // becomes 5.
        for (int j = i; j + 2 <= argc; ++j)
            argv[j] = argv[j + 2];  // argv[argc] stays null
        argc -= 2;
        return true;
    }
    return true;
}

bool takeWorkersOption(int& argc, char** argv)
{
    const char* value = nullptr;
    if (!takeOption(argc, argv, "--workers", value))
        return false;
    if (!value)
        return true;
    char* end = nullptr;
    const long count = std::strtol(value, &end, 10);
    // Rejects an empty text, a tail as in "4x", and counts outside 0 to 1024. A number too big for
    // long comes back as its limit and fails the range, so the cast to int below always fits.
    if (end == value || *end != '\0' || count < 0 || count > 1024)
        return false;
    setWorkerCountOverride(static_cast<int>(count));
    return true;
}

int runCoreCommand(int argc, char** argv)
{
    RunOptions options;
    // Both options must be gone before argc and argv[2] are tested, since copy|move, SRC and DST
    // are read by position. The || chain runs from left to right, which guarantees that.
    if (!takeWorkersOption(argc, argv) || !takeAttributesOption(argc, argv, options) || argc != 5 ||
        (std::strcmp(argv[2], "copy") != 0 && std::strcmp(argv[2], "move") != 0)) {
        std::fprintf(stderr, "usage: vantro_bench run-core [--workers N] [--attributes on|off] copy|move SRC DST\n");
        return 2;
    }
    const TransferMode mode = std::strcmp(argv[2], "copy") == 0 ? MODE_COPY : MODE_MOVE;
    const fs::path source = argv[3];
    const fs::path dest = argv[4];
    RecordingView view;
    // The count the core picks for these two paths, or the one fixed above.
    const int workers = workerCount();

    const auto start = Clock::now();
    options.mode = mode;
    CancelToken cancel;
    RunResult s;
    Clock::time_point counted;
    // The callback marks the end of counting and so splits the run: count_ms and transfer_ms
    // together cover start to end.
    Module1::countAndCopyTree(source, dest, options, cancel, s, view, [&] { counted = Clock::now(); });
    const auto end = Clock::now();

    std::printf("count_ms=%.3f transfer_ms=%.3f gap_ms=%.3f lead_ms=%.3f tail_ms=%.3f "
                "events=%ld texts=%ld questions=%ld files=%d failures=%zu workers=%d\n",
                millisecondsBetween(start, counted), millisecondsBetween(counted, end),
                view.maxGapMs(), millisecondsBetween(start, view.firstEvent()),
                millisecondsBetween(view.lastEvent(), end), view.events(), view.texts(),
                view.questions(), s.totalFiles.load(), s.failures.totalCount(), workers);
    // The line above is printed in either case; the exit code tells a run with failures (3) from
    // wrong usage (2).
    if (s.failures.empty())
        return 0;
    printFailures(s.failures);
    return 3;
}

int runRenameCommand(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: vantro_bench run-rename SRC DST\n");
        return 2;
    }
    long moved = 0;
    const bool ok = renameTree(argv[2], argv[3], true, moved);
    // Printed after a failure too, with the files moved up to then; the exit code 1 marks the run
    // as incomplete.
    std::printf("files=%ld\n", moved);
    return ok ? 0 : 1;
}

} // namespace vantro::bench
