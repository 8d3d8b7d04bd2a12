/*
 * Gives the transfer tests their surroundings, the means to run a transfer in-process, and ways to
 * look at what it left. A fixture builds a temporary tree, and its run() hands that tree, a
 * scripted view and the shared run record to the counting and copying code. Tests then compare
 * trees, attributes, logs and descriptors through the free functions. The record is one object per
 * process, rebuilt for each fixture and each run. Guard objects change mounts or capabilities and
 * put them back in their destructors, so their scope decides how long the change holds.
 */
#include "test_support.h"

#include "durable_run.h"

#include "confirmation.h"
#include "tree_transfer.h"
#include "worker_count.h"

#include <regex>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <new>
#include <fstream>
#include <sstream>
#include <thread>

namespace vantro::test {

void RecordingView::processEvents()
{
    ++eventPoints;
    if (onEvents)
        onEvents();
}

FolderAnswer RecordingView::askFolderQuestion(const FolderQuestion& question)
{
    // Stored before the callback, so onQuestion can already look at the question being asked.
    folderQuestions.push_back(question);
    if (onQuestion)
        onQuestion();
    if (folderButtons.empty())
        return FolderAnswer::Cancel;
    const int button = folderButtons.front();
    folderButtons.pop_front();
    return folderAnswerOf(button);
}

FileAnswer RecordingView::askFileQuestion(const FileQuestion& question)
{
    fileQuestions.push_back(question);
    if (onQuestion)
        onQuestion();
    if (fileButtons.empty())
        return FileAnswer::Cancel;
    const int button = fileButtons.front();
    fileButtons.pop_front();
    return fileAnswerOf(button);
}

// The wait ends early only through the stop token: when the Deadline is destroyed, the jthread
// requests a stop, which wakes the wait, and then joins. wait_for returns the predicate's value,
// so true means stopped in time and false means the limit passed, which aborts the whole process.
Deadline::Deadline(std::chrono::seconds limit, std::string what)
    : watch_([limit, what = std::move(what)](std::stop_token alive) {
          std::mutex mutex;
          std::condition_variable_any over;
          std::unique_lock lock(mutex);
          if (over.wait_for(lock, alive, limit, [&alive] { return alive.stop_requested(); }))
              return;
          std::fprintf(stderr, "hung for %llds: %s\n", static_cast<long long>(limit.count()), what.c_str());
          std::abort();
      })
{
}

RunRecord& lastRun()
{
    // Allocated once and never deleted, so the record can still be used while static objects are
    // being destroyed at exit.
    static auto* record = new RunRecord;
    return *record;
}

void startNewRunRecord()
{
    RunRecord& record = lastRun();
    // Rebuilt at the same address, so every field returns to its default and the reference from
    // lastRun() leads to the new record. No run may still be using the old one.
    record.~RunRecord();
    new (&record) RunRecord;
}

TransferTest::TransferTest()
{
    startNewRunRecord();
    setWorkerCountOverride(kTestWorkers);
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vantro-test-XXXXXX";
    root = ::mkdtemp(pattern);
    src = root / "src";
    dst = root / "dst";
    fs::create_directory(src);
    fs::create_directory(dst);
}

TransferTest::~TransferTest()
{
    setWorkerCountOverride(std::nullopt);
    std::error_code ignored;
    // Unreadable folders left by a test must be opened again to be removed.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // The bits are added before increment() descends, so a folder opened here is walked too.
        // Links are left out because permissions() would follow them and change a target that may
        // lie outside root.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(root, ignored);
}

fs::path TransferTest::writeFile(const fs::path& relative, const std::string& content, std::time_t mtime,
                                 const fs::path& under)
{
    const fs::path path = (under.empty() ? src : under) / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, before the time is set; a later
    // flush would overwrite that time. An mtime of 0 leaves the file with its time of writing.
    std::ofstream(path, std::ios::binary) << content;
    if (mtime)
        setModifiedTime(path, mtime);
    return path;
}

fs::path TransferTest::writeUncopyable(const fs::path& relative, const fs::path& out)
{
    fs::create_directories((out.empty() ? dst : out) / relative);
    return writeFile(relative, "never copied");
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The condition is tried before the clock is read, so it runs at least once even with a limit of
// zero. The limit is not enforced inside a call, so a slow condition can overrun it.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void TransferTest::run(TransferMode mode, const fs::path& source, const fs::path& dest)
{
    // Each run has its own record; the options a test set stay.
    const RunOptions options = lastRun().options;
    // Destroys the old record, which is why the options were copied out by value first. A cancel
    // set before run() is lost here too; a test has to set it during the run, for instance from
    // onEvents.
    startNewRunRecord();
    RunRecord& record = lastRun();
    record.options = options;
    record.options.mode = mode;
    const fs::path in = source.empty() ? src : source;
    Module1::countAndCopyTree(in, dest.empty() ? dst : dest, record.options, record.cancelFlag, record, view);
}

void writeLargeFile(const fs::path& path, std::size_t bytes)
{
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'L');
    // The last block is cut to fit: for 1572864 bytes the writes are 1048576 and then 524288. Zero
    // bytes leaves an empty file.
    for (std::size_t written = 0; written < bytes; written += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
}

std::map<std::string, std::string> treeOf(const fs::path& folder)
{
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).native();
        // Links are tested first because is_directory() follows them and would report a link to a
        // folder as a folder.
        if (entry.is_symlink())
            tree[relative] = "-> " + fs::read_symlink(entry.path()).native();
        else if (entry.is_directory())
            tree[relative] = "<dir>";
        else
            tree[relative] = readFile(entry.path());
    }
    return tree;
}

void setModifiedTime(const fs::path& path, std::time_t seconds)
{
    // The first entry is the access time and the second the modification time; both are set, with
    // no fraction of a second.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

namespace {

// Both capabilities have numbers below 32, 1 and 2, so the mask is 2 | 4 = 6 and applies to
// data[0] alone.
constexpr unsigned kAccessOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool capabilities(__user_cap_data_struct (&data)[2], bool set)
{
    // Version 3 passes 64 capability bits as two 32-bit words, hence the array of two. Pid 0 means
    // the calling thread: threads already running keep their capabilities, and those started later
    // inherit the change.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

} // namespace

PermissionsBind::PermissionsBind()
{
    __user_cap_data_struct data[2]{};
    if (!capabilities(data, false))
        return;
    if ((data[0].effective & kAccessOverrides) == 0) {
        ok_ = true;  // not privileged: permissions bind already
        return;
    }
    // Only the effective set is lowered. The permitted set keeps the bits, which lets the
    // destructor raise them again.
    data[0].effective &= ~kAccessOverrides;
    ok_ = changed_ = capabilities(data, true);
}

PermissionsBind::~PermissionsBind()
{
    if (!changed_)
        return;
    __user_cap_data_struct data[2]{};
    if (capabilities(data, false)) {
        // Masked by the permitted set, because capset refuses an effective bit that is not
        // permitted.
        data[0].effective |= kAccessOverrides & data[0].permitted;
        capabilities(data, true);
    }
}

std::map<std::string, std::string> attributesOf(const fs::path& path)
{
    std::map<std::string, std::string> attributes;
    std::string names(4096, '\0');
    const ssize_t length = ::llistxattr(path.c_str(), names.data(), names.size());
    // No attributes, a failed call and a name list longer than the buffer all give an empty map.
    if (length <= 0)
        return attributes;
    names.resize(static_cast<std::size_t>(length));
    // The names lie end to end, each closed by a zero byte. For "user.a" and "user.b" the length
    // is 14, and at goes 0, 7, 14 and stops.
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        const char* name = names.c_str() + at;
        std::string value(65536, '\0');
        const ssize_t got = ::lgetxattr(path.c_str(), name, value.data(), value.size());
        // A failed read returns -1 and is kept as an empty value, so the name still shows up.
        value.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        attributes[name] = value;
    }
    return attributes;
}

int openDescriptors()
{
    int count = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it)
        ++count;
    return count - 1;  // the listing's own
}

bool isHiddenTemporary(const std::string& name)
{
    // Prefix, digits and suffix make 28 characters. The length is checked first, which keeps
    // begin() + 24 inside the string.
    constexpr std::size_t kLength = 8 + 16 + 4;
    return name.size() == kLength && name.starts_with(".vantro-") && name.ends_with(".tmp")
           && std::all_of(name.begin() + 8, name.begin() + 24,
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string firstFew(const std::vector<std::string>& lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < 12; ++i)
        text += "  " + lines[i] + "\n";
    if (lines.size() > 12)
        text += "  and " + std::to_string(lines.size() - 12) + " more\n";
    return text;
}

std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
}

fso::FolderRef folderAt(const fs::path& folder)
{
    fso::FolderRef opened;
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void.
    EXPECT_FALSE(fso::openRootFolder(folder, opened)) << folder;
    return opened;
}

fso::Place placeAt(const fs::path& path)
{
    // Only the parent is opened, so the last name need not exist yet.
    return {folderAt(path.parent_path()), path.filename().native()};
}

ScratchFilesystem::ScratchFilesystem(const fs::path& at, const std::string& size) : at_(at)
{
    std::error_code ignored;
    fs::create_directories(at, ignored);
    mounted_ = ::mount("vantro-test", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

ScratchFilesystem::~ScratchFilesystem()
{
    // A detaching unmount works even while something in it is still open. As a local of a test
    // body, the guard ends before the fixture removes root.
    if (mounted_)
        ::umount2(at_.c_str(), MNT_DETACH);
}

// "削除 20200101/": a dated folder that --keep would remove, not an item of
// the walk (a mirror's removals are).
static bool isKeepLine(const std::string& line)
{
    const std::string prefix = "削除 ";
    if (!line.starts_with(prefix) || !line.ends_with("/"))
        return false;
    // Sizes count bytes: in UTF-8 the prefix takes 7, so the 16 bytes of "削除 20200101/" leave 16 -
    // 7 - 1 = 8 for the name.
    const std::string name = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    return (name.size() == 8 || name.size() == 14)
           && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> stepLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line != "何も変更していません (--dry-run)。" && !isKeepLine(line))
            lines.push_back(line);
    return lines;
}

std::vector<std::string> itemLinesOfLog(const std::string& log)
{
    std::vector<std::string> lines;
    for (const std::string& line : stepLines(log)) {
        // The first "] " ends the line's head, so a later one inside a file name stays. A line
        // without it is taken whole.
        const std::size_t text = line.find("] ");
        const std::string item = text == std::string::npos ? line : line.substr(text + 2);
        if (!item.starts_with("開始 ") && !item.starts_with("終了 ") && !item.starts_with("集計 ")
            && !item.starts_with("注意 ") && !item.starts_with("処理できなかった項目が "))
            lines.push_back(item);
    }
    return lines;
}

BindMount::BindMount(const fs::path& from, const fs::path& at) : at_(at)
{
    if (::geteuid() != 0)
        error_ = "a bind mount needs root";
    else if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        error_ = std::string("mount --bind failed: ") + std::strerror(errno);
}

BindMount::~BindMount()
{
    // An empty error_ doubles as the sign that the mount was made.
    if (error_.empty())
        ::umount2(at_.c_str(), MNT_DETACH);
}

std::string withoutSeconds(const std::string& out)
{
    // The newline in the pattern ties the match to the end of a line: "、0.12 秒" before a line
    // break goes, and the break is put back.
    static const std::regex seconds("、[0-9]+\\.[0-9]+ 秒\n");
    return std::regex_replace(out, seconds, "\n");
}

int runAsNobody(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // The user id goes last, because after it the process has no right left to change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(kCouldNotBecomeNobody);
        ::_exit(body());
    }
    int status = 0;
    // A failed fork is tested first, because waitpid with -1 would wait for any child. A child
    // killed by a signal also gives kNoChild.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return kNoChild;
    return WEXITSTATUS(status);
}

} // namespace vantro::test
