#pragma once

#include "case_names.h"
#include "file_system_object.h"
#include "run_types.h"
#include "transfer_view.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <concepts>
#include <chrono>
#include <ctime>
#include <ostream>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vantro {

// A mode prints by its name in test listings, as the option spells it.
inline void PrintTo(TransferMode mode, std::ostream* out)
{
    *out << (mode == MODE_COPY ? "copy" : mode == MODE_MOVE ? "move" : "folders");
}

} // namespace vantro

namespace vantro::test {

namespace fs = std::filesystem;

// Ends the test program, saying what hung, when it is still alive after
// the limit: for a call that has no time limit of its own and would
// otherwise block until the test runner gives up.
class Deadline {
public:
    Deadline(std::chrono::seconds limit, std::string what);

private:
    std::jthread watch_;
};

// What a test's run was given and left: its options, its cancel token
// (cancelFlag, as the window's button sets it), its counts and failures.
struct RunRecord : RunResult {
    RunOptions options;
    CancelToken cancelFlag;
};

// The record of the test's latest run; a new TransferTest starts a new one.
RunRecord& lastRun();
void startNewRunRecord();
// The same record, by the name the transfer tests give it.
inline RunRecord& state()
{
    return lastRun();
}

// A window that records everything it is told and answers questions with the
// buttons it is given, in order; with none left it closes the question from
// its title bar.
class RecordingView : public TransferView {
public:
    void countingFolder(const std::string& path) override { countedFolders.push_back(path); }
    void pathInHand(const std::string& path) override { paths.push_back(path); }
    void percentHandled(int percent) override { percents.push_back(percent); }
    void processEvents() override;
    FolderAnswer askFolderQuestion(const FolderQuestion& question) override;
    FileAnswer askFileQuestion(const FileQuestion& question) override;

    std::deque<int> folderButtons;
    std::deque<int> fileButtons;
    std::function<void()> onEvents;  // runs at every event point
    std::function<void()> onQuestion;  // runs while a question is open, before its button

    int eventPoints = 0;
    std::vector<std::string> countedFolders;
    std::vector<std::string> paths;
    std::vector<int> percents;
    std::vector<FolderQuestion> folderQuestions;
    std::vector<FileQuestion> fileQuestions;
};

// Worker threads of a test's run unless it says otherwise: the same on every
// machine, and more than one, so that files are under way side by side.
inline constexpr int kTestWorkers = 4;

// A temporary folder with src/ and dst/ in it, removed afterwards; the
// transfer state starts clean and runs use kTestWorkers workers.
class TransferTest : public ::testing::Test {
protected:
    TransferTest();
    ~TransferTest() override;

    // Writes a file below root, making its folders; mtime in seconds if given.
    fs::path writeFile(const fs::path& relative, const std::string& content, std::time_t mtime = 0,
                       const fs::path& under = {});

    // A file of IN that a copy cannot write, whoever runs it: a folder of its
    // name stands in its place in OUT (dst, or the folder given).
    fs::path writeUncopyable(const fs::path& relative, const fs::path& out = {});

    // Counts and transfers src into dst as the run control does.
    void run(TransferMode mode, const fs::path& source = {}, const fs::path& dest = {});

    fs::path root;
    fs::path src;
    fs::path dst;
    RecordingView view;
};

std::string readFile(const fs::path& path);

// Whether the condition comes to hold within the limit, looked at every
// 10 ms.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// The names of a folder's entries, sorted.
std::vector<std::string> namesIn(const fs::path& folder);

// The folder held open, and a name in its parent held open, as the transfer
// core takes them.
fso::FolderRef folderAt(const fs::path& folder);
fso::Place placeAt(const fs::path& path);

// Writes a file of the given size without holding it in memory.
void writeLargeFile(const fs::path& path, std::size_t bytes);

// Every entry below folder, relative path -> content ("<dir>" for folders,
// "-> target" for links).
std::map<std::string, std::string> treeOf(const fs::path& folder);

// Every extended attribute of a file or folder, ACLs among them; links not
// followed.
std::map<std::string, std::string> attributesOf(const fs::path& path);

// How many descriptors the process holds open.
int openDescriptors();

// ".vantro-", 16 hex digits, ".tmp": what a run may leave while it works.
bool isHiddenTemporary(const std::string& name);

// The first dozen lines, one to a line, and how many more there are: for
// the message of a failed check.
std::string firstFew(const std::vector<std::string>& lines);

// Sets a file's modification time, links not followed.
void setModifiedTime(const fs::path& path, std::time_t seconds);

// Lowers the process's file-access override (root's CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH) for its lifetime, so that permission bits bind root
// too. ok() is false where that cannot be done.
class PermissionsBind {
public:
    PermissionsBind();
    ~PermissionsBind();
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    bool changed_ = false;
};

// The user and group id of nobody, who owns nothing of the test's.
inline constexpr uid_t kNobody = 65534;
// What runAsNobody returns when the child could not take nobody's ids, or
// did not end with an exit status of its own.
inline constexpr int kCouldNotBecomeNobody = 125;
inline constexpr int kNoChild = -1;

// Runs body in a forked child with nobody's ids and no supplementary groups,
// as an ordinary user would run the program; body's return is the child's
// exit status and comes back here.
int runAsNobody(const std::function<int()>& body);

// A small tmpfs of its own, for a full disk or a second filesystem.
// mounted() is false where mounting is not allowed.
class ScratchFilesystem {
public:
    ScratchFilesystem(const fs::path& at, const std::string& size);
    ~ScratchFilesystem();
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

// The lines a dry run printed, without its last line and those that tell
// about --keep: the steps it would take.
std::vector<std::string> stepLines(const std::string& text);
// The item lines of a log: each line's time and process id taken off, and
// the run's own lines (its start, its end, its notes, the summary) left out.
std::vector<std::string> itemLinesOfLog(const std::string& log);

// A bind mount for its lifetime; error() says why there is none.
class BindMount {
public:
    BindMount(const fs::path& from, const fs::path& at);
    ~BindMount();
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    const std::string& error() const { return error_; }

private:
    fs::path at_;
    std::string error_;
};

// What the command line printed on standard output, its summary line's
// seconds cut off, which differ from run to run.
std::string withoutSeconds(const std::string& out);

} // namespace vantro::test
