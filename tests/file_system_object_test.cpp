/*
 * Exercises the fso layer's listing, copying, verifying and moving of files on real folders: a
 * test writes files below src or dst, makes its call, then looks at the returned error and at what
 * is left on disk. The local copy and move wrappers turn paths into places and pass the shared
 * hook and settings; tests that need other settings call fso::copyFile directly. Guard objects
 * change state of the whole process, such as a resource limit or an fso switch for testing, and
 * put it back when they go, so their scope decides which calls feel it. After a failure, namesIn
 * shows whether a stray name was left beside the old content.
 */
#include "file_system_object.h"
#include "test_support.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

namespace vantro::test {
namespace {

using FileSystemObject = TransferTest;

const fso::ChunkHook kNoHook;
const fso::CopySettings kSettings{};

// A copy between two paths, replacing what is there unless told not to.
std::error_code copy(const fs::path& from, const fs::path& to, const fso::ChunkHook& hook = kNoHook,
                     fso::EntryKind kind = fso::EntryKind::Unknown, fso::Replace replace = fso::Replace::Yes)
{
    // kind is what a listing said of the source, which may be out of date by the time of the copy;
    // Unknown makes no claim.
    return fso::copyFile(placeAt(from), placeAt(to), hook, kSettings, kind, replace);
}

// The full form, for moves that may cross filesystems. sourceLeft tells that the source still
// stands beside its finished copy, and copied is the state that removeMovedSource later holds the
// source against.
std::error_code move(const fs::path& from, const fs::path& to, fso::Replace replace, bool& sourceLeft,
                     fso::SourceState& copied)
{
    return fso::moveFile(placeAt(from), placeAt(to), kNoHook, kSettings, replace, sourceLeft, copied);
}

// Drops both results, so it suits moves within one filesystem and moves expected to fail. Where
// the source may be left behind, the caller needs the form above to remove it.
std::error_code move(const fs::path& from, const fs::path& to, fso::Replace replace = fso::Replace::No)
{
    bool sourceLeft = false;
    fso::SourceState copied;
    return move(from, to, replace, sourceLeft, copied);
}

// The process may write no file larger than `bytes` while this lives: a write
// past it fails with EFBIG, as a full disk fails with ENOSPC.
class FileSizeLimit {
public:
    // bytes must not exceed the hard limit, or setrlimit refuses it and writes go on as before.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG, and it has
        // to be ignored before the limit is in force.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        // The soft limit alone drops. The hard one stays as it was, because an ordinary user could
        // not raise it again in the destructor.
        const rlimit limit{bytes, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        // Comes after the limit is lifted, so that no write can run into the limit with the old
        // handler back in place.
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit saved_{};
    void (*previousHandler_)(int);
};

TEST_F(FileSystemObject, ListsFilesAndRealFoldersSortedWithHiddenOnes)
{
    writeFile("b.txt", "b");
    writeFile(".hidden", "h");
    writeFile("a.txt", "a");
    writeFile("z/inner", "i");
    fs::create_directory(src / "m");
    // A link counts as what it is, not as what it leads to: this one belongs among the files
    // although z is a folder, so a walk down subFolderNames does not pass through it.
    fs::create_directory_symlink(src / "z", src / "link-to-folder");
    fs::create_symlink(src / "missing", src / "dangling");
    ::mkfifo((src / "pipe").c_str(), 0600);

    fso::FolderListing listing;
    ASSERT_FALSE(fso::listFolder(*folderAt(src), listing));
    using K = fso::EntryKind;
    // Comparing vectors checks the order too. Names sort by their bytes, which puts the dot of
    // .hidden before the letters.
    EXPECT_EQ(listing.files, (std::vector<fso::FileEntry>{{".hidden", K::Regular},
                                                          {"a.txt", K::Regular},
                                                          {"b.txt", K::Regular},
                                                          {"dangling", K::Symlink},
                                                          {"link-to-folder", K::Symlink},
                                                          {"pipe", K::Special}}));
    EXPECT_EQ(listing.subFolderNames, (std::vector<std::string>{"m", "z"}));

    // countFolder has to agree with listFolder: six entries that are not real folders, namely
    // .hidden, a.txt, b.txt, dangling, link-to-folder and pipe. z/inner is one level down and does
    // not count.
    std::int32_t count = 0;
    std::vector<std::string> folders;
    ASSERT_FALSE(fso::countFolder(*folderAt(src), count, folders));
    EXPECT_EQ(count, 6);
    EXPECT_EQ(folders, listing.subFolderNames);
}

TEST_F(FileSystemObject, ListingAMissingFolderFails)
{
    fso::FolderRef missing;
    EXPECT_EQ(fso::openRootFolder(src / "missing", missing), std::errc::no_such_file_or_directory);
}

// mkdir answers EEXIST for a folder, a file and a link alike, so that error alone cannot tell a
// folder to carry on in from something in the way. A link to a folder counts as in the way, both
// when creating and when opening: entering it would put files wherever the link leads.
TEST_F(FileSystemObject, CreateFolderTellsAnExistingFolderFromAFileInTheWay)
{
    const fso::FolderRef out = folderAt(dst);
    EXPECT_FALSE(fso::createSubFolder(*out, "new", kSettings));
    EXPECT_EQ(fso::createSubFolder(*out, "new", kSettings), std::errc::file_exists);
    writeFile("plain", "x", 0, dst);
    EXPECT_EQ(fso::createSubFolder(*out, "plain", kSettings), fso::FsError::NotAFolder);
    fs::create_directory_symlink(dst / "new", dst / "link-to-folder");
    EXPECT_EQ(fso::createSubFolder(*out, "link-to-folder", kSettings), fso::FsError::NotAFolder);
    fso::FolderRef opened;
    EXPECT_EQ(fso::openSubFolder(out, "link-to-folder", opened), fso::FsError::NotAFolder);
    EXPECT_EQ(fso::openSubFolder(out, "plain", opened), fso::FsError::NotAFolder);
    ASSERT_FALSE(fso::openSubFolder(out, "new", opened));
    EXPECT_EQ(opened->relative(), "new");
}

TEST_F(FileSystemObject, FileExistsForFilesAndLinksButNotFolders)
{
    writeFile("f", "x");
    fs::create_symlink(src / "missing", src / "dangling");
    EXPECT_TRUE(fso::fileExists(placeAt(src / "f")));
    // The link's target is missing, yet the name is taken, so the link itself is looked at and not
    // followed.
    EXPECT_TRUE(fso::fileExists(placeAt(src / "dangling")));
    EXPECT_FALSE(fso::fileExists(placeAt(src)));
    EXPECT_FALSE(fso::fileExists(placeAt(src / "nothing")));
}

TEST_F(FileSystemObject, StampTextIsLocalTimeWithFixedWidthFields)
{
    const fs::path file = writeFile("f", "x");
    // tm counts years from 1900 and months from 0, so 2 is March. With tm_isdst at -1, mktime
    // works out summer time itself, and since the stamp is local time too, the expected text holds
    // in whichever time zone the test runs.
    struct tm moment{};
    moment.tm_year = 2024 - 1900;
    moment.tm_mon = 2;
    moment.tm_mday = 9;
    moment.tm_hour = 3;
    moment.tm_min = 5;
    moment.tm_sec = 7;
    moment.tm_isdst = -1;
    setModifiedTime(file, ::mktime(&moment));

    fso::FileLook look;
    ASSERT_FALSE(fso::lookAt(placeAt(file), look));
    EXPECT_EQ(look.stamp, "2024/03/09 03:05:07");
    // look still holds the stamp of the successful call. A failed one has to empty it, or a
    // missing file would show the time of the file before it.
    EXPECT_TRUE(fso::lookAt(placeAt(src / "missing"), look));
    EXPECT_EQ(look.stamp, "");
}

TEST_F(FileSystemObject, CopyCarriesContentModeAndTimes)
{
    const fs::path source = writeFile("script.sh", std::string(100000, 'q'), 1'600'000'000);
    ::chmod(source.c_str(), 0751);
    ASSERT_FALSE(copy(source, dst / "script.sh", kNoHook));

    struct stat st;
    ASSERT_EQ(::stat((dst / "script.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(readFile(dst / "script.sh"), std::string(100000, 'q'));
    EXPECT_EQ(namesIn(dst), std::vector<std::string>{"script.sh"});
}

TEST_F(FileSystemObject, CopyKeepsEveryModeWhateverTheUmask)
{
    // A umask of 022 takes write permission from group and others when a file is created: 0777
    // would arrive as 0755 and 0666 as 0644 unless the mode is set again afterwards. The mask
    // belongs to the whole process, hence the saved value.
    const mode_t savedMask = ::umask(022);
    for (const mode_t mode : {0751, 0777, 0600, 0666, 04755, 0444}) {
        SCOPED_TRACE(mode);
        const fs::path source = writeFile("m", "x");
        ::chmod(source.c_str(), mode);
        fs::remove(dst / "m");
        ASSERT_FALSE(copy(source, dst / "m", kNoHook, fso::EntryKind::Regular));
        struct stat st;
        ASSERT_EQ(::stat((dst / "m").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        fs::remove(source);
    }
    ::umask(savedMask);
}

// Time passes between listing a folder and copying from it. Following the link here would look for
// a file called target, which does not exist; the copy has to notice the link despite the kind it
// was given.
TEST_F(FileSystemObject, AFileListedAsRegularThatIsNowALinkIsCopiedAsALink)
{
    fs::create_symlink("target", src / "was-a-file");
    ASSERT_FALSE(copy(src / "was-a-file", dst / "was-a-file", kNoHook, fso::EntryKind::Regular));
    EXPECT_EQ(fs::read_symlink(dst / "was-a-file"), "target");
}

TEST_F(FileSystemObject, CopyOfALinkIsALinkWithTheSameTarget)
{
    // The target is relative and leads nowhere, so this passes just when the link's text is
    // carried over as it stands, neither resolved nor opened.
    fs::create_symlink("../somewhere/else", src / "link");
    setModifiedTime(src / "link", 1'500'000'000);
    ASSERT_FALSE(copy(src / "link", dst / "link", kNoHook));
    EXPECT_EQ(fs::read_symlink(dst / "link"), "../somewhere/else");
    struct stat st;
    // lstat reads the link's own time; stat would follow it and fail on the missing target.
    ASSERT_EQ(::lstat((dst / "link").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
}

TEST_F(FileSystemObject, CopyReplacesAnExistingFile)
{
    writeFile("f", "new content");
    writeFile("f", "old", 0, dst);
    ASSERT_FALSE(copy(src / "f", dst / "f", kNoHook));
    EXPECT_EQ(readFile(dst / "f"), "new content");
    EXPECT_EQ(namesIn(dst), std::vector<std::string>{"f"});
}

TEST_F(FileSystemObject, CopyToldNotToReplaceKeepsWhatIsThere)
{
    writeFile("f", "new content");
    writeFile("f", "old", 0, dst);
    // Not replacing has to hold for links as well as for files, so both kinds meet a taken name in
    // the loop below.
    fs::create_symlink("f", src / "new-link");
    fs::create_symlink("old target", dst / "new-link");
    for (const char* name : {"f", "new-link"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(copy(src / name, dst / name, kNoHook, fso::EntryKind::Unknown, fso::Replace::No),
                  std::errc::file_exists);
    }
    EXPECT_EQ(readFile(dst / "f"), "old");
    EXPECT_EQ(fs::read_symlink(dst / "new-link"), "old target");
    EXPECT_EQ(namesIn(dst), (std::vector<std::string>{"f", "new-link"}));
}

TEST_F(FileSystemObject, CopyOfASpecialFileMakesOneWithoutOpeningIt)
{
    // Opening a FIFO for reading would block for ever.
    ::mkfifo((src / "pipe").c_str(), 0640);
    EXPECT_EQ(copy(src / "pipe", dst / "pipe", kNoHook), std::error_code{});
    EXPECT_EQ(namesIn(dst), std::vector<std::string>{"pipe"});
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dst / "pipe")));
    EXPECT_EQ(fs::status(dst / "pipe").permissions(), fs::perms(0640));
}

TEST_F(FileSystemObject, FailedWriteLeavesTheOldDestinationAndNoTemporary)
{
    writeFile("big", std::string(1 << 20, 'n'));
    writeFile("big", "the old one", 0, dst);
    {
        // 4096 bytes is far below the 1 MiB of big, so the copy fails part-way. Both files are
        // written before the limit exists, since their own writes would fall under it too.
        FileSizeLimit limit(4096);
        EXPECT_EQ(copy(src / "big", dst / "big", kNoHook), std::errc::file_too_large);
    }
    EXPECT_EQ(readFile(dst / "big"), "the old one");
    EXPECT_EQ(namesIn(dst), std::vector<std::string>{"big"});
}

TEST_F(FileSystemObject, ChunkHookCanAbandonALargeCopy)
{
    writeFile("large", std::string(40 << 20, 'L'));
    writeFile("large", "before", 0, dst);
    int calls = 0;
    // The first call gives 1 < 2 and lets the copy go on, the second gives 2 < 2 and stops it. The
    // file must be large enough for two calls, and a count of exactly 2 shows that the hook is not
    // asked again after it said no.
    const auto error = copy(src / "large", dst / "large", [&](off_t) { return ++calls < 2; });
    EXPECT_EQ(error, fso::FsError::Cancelled);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(readFile(dst / "large"), "before");
    EXPECT_EQ(namesIn(dst), std::vector<std::string>{"large"});
}

// A stopped copy large enough to be closed on a thread of its own is closed
// once its run's discarded copies are gone: nothing of it outlives the run.
TEST_F(FileSystemObject, ALargeAbandonedCopyIsClosedBeforeItsRunsDiscardedCopiesGo)
{
    writeLargeFile(src / "large", 80 << 20);
    // Taken before the copy opens anything, so that a descriptor still open after the block shows
    // as a difference.
    const int before = openDescriptors();
    {
        // settings holds a pointer to this object, so it is declared first and outlives it. Its
        // destruction at the end of the block is the moment being tested, which is why the
        // descriptors are counted after the block and not inside it.
        fso::DiscardedCopies discarded;
        fso::CopySettings settings;
        settings.discardedCopies = &discarded;
        // Asked with no bytes only once all the data is written.
        const auto stopBeforeTheName = [](off_t bytes) { return bytes > 0; };
        EXPECT_EQ(fso::copyFile(placeAt(src / "large"), placeAt(dst / "large"), stopBeforeTheName, settings),
                  fso::FsError::Cancelled);
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(namesIn(dst).empty());
}

// Flips one byte of a copy between its write and its read-back, for the
// files named so.
class CopyTamper {
public:
    explicit CopyTamper(std::string name, off_t at)
    {
        // The callback keeps a pointer to this object, which therefore has to stay where it was
        // made until the destructor clears the callback. calls goes up for files of other names
        // too, so it counts read-backs, not changes.
        fso::setVerifyTamperForTesting([this, name = std::move(name), at](int fd, const std::string& copied) {
            ++calls;
            char byte = 0;
            if (copied == name && ::pread(fd, &byte, 1, at) == 1) {
                // Inverting the bits gives a different value whatever the byte was: 'v', 0x76,
                // becomes 0x89, and a zero read from a hole becomes 0xFF.
                byte = static_cast<char>(~byte);
                EXPECT_EQ(::pwrite(fd, &byte, 1, at), 1);
            }
        });
    }
    ~CopyTamper() { fso::setVerifyTamperForTesting({}); }
    int calls = 0;
};

struct VerifyCase {
    const char* name;
    std::size_t size;
    bool unnamedFiles;  // false: the copy lives under a temporary name until committed
};

class VerifiedCopy : public FileSystemObject, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifiedCopy, ACopyThatReadsBackDifferentIsAFailureAndLeavesTheDestination)
{
    const VerifyCase& c = GetParam();
    fso::setUnnamedFilesForTesting(c.unnamedFiles);
    std::string content(c.size, 'v');
    // Puts varying letters among the v's: 'a' at 0, 'l' at 4093 (4093 % 26 is 11), 'w' at 8186. In
    // uniform content, a chunk written at the wrong offset would go unseen.
    for (std::size_t i = 0; i < content.size(); i += 4093)
        content[i] = static_cast<char>('a' + i % 26);
    writeFile("bad", content);
    writeFile("good", content);
    writeFile("bad", "the old one", 0, dst);
    fso::CopySettings settings;
    settings.verifyCopies = true;
    {
        // Spoils the very last byte. For the larger size, (5 << 20) + 17, that is offset 5242896,
        // in the 17 bytes after the last full megabyte, so a read-back that stops short of the end
        // would miss it.
        CopyTamper tamper("bad", static_cast<off_t>(c.size - 1));
        EXPECT_EQ(fso::copyFile(placeAt(src / "bad"), placeAt(dst / "bad"), kNoHook, settings,
                                fso::EntryKind::Regular, fso::Replace::Yes),
                  fso::FsError::CopyMismatch);
        EXPECT_FALSE(fso::copyFile(placeAt(src / "good"), placeAt(dst / "good"), kNoHook, settings));
        // One read-back for bad and one for good. The unverified copy below must leave the count
        // at 2.
        EXPECT_EQ(tamper.calls, 2);
        // Without the option nothing is read back.
        EXPECT_FALSE(fso::copyFile(placeAt(src / "good"), placeAt(dst / "unverified"), kNoHook, kSettings));
        EXPECT_EQ(tamper.calls, 2);
    }
    // The switch is not tied to an object, so it is set back by hand for the tests that follow.
    fso::setUnnamedFilesForTesting(true);
    EXPECT_EQ(readFile(dst / "bad"), "the old one");
    EXPECT_EQ(readFile(dst / "good"), content);
    EXPECT_EQ(namesIn(dst), (std::vector<std::string>{"bad", "good", "unverified"}));
}

INSTANTIATE_TEST_SUITE_P(, VerifiedCopy,
                         ::testing::Values(VerifyCase{"small_unnamed", 100, true},
                                           VerifyCase{"several_chunks_unnamed", (5 << 20) + 17, true},
                                           VerifyCase{"small_under_temporary_name", 100, false},
                                           VerifyCase{"several_chunks_under_temporary_name", (5 << 20) + 17, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One of the kernel's counts of this process's reads, or nothing where it
// keeps none.
std::optional<long long> readCount(const std::string& wanted)
{
    std::ifstream io("/proc/self/io");
    // The lines read "name: value", and the extraction stops at the space, so the key keeps its
    // colon and wanted has to include it. If the file cannot be opened the loop does not start,
    // and the result is nullopt.
    for (std::string key; io >> key;) {
        long long value = 0;
        io >> value;
        if (key == wanted)
            return value;
    }
    return std::nullopt;
}

// Bytes this process has had read from a storage device.
std::optional<long long> bytesReadFromStorage()
{
    return readCount("read_bytes:");
}

// Bytes this process's reads have returned, from the disk, the cache or holes.
std::optional<long long> bytesReadByCalls()
{
    // The count covers the whole process, including the reading of /proc/self/io itself, so a
    // bound on its growth needs some room.
    return readCount("rchar:");
}

TEST_F(FileSystemObject, AVerifiedCopyIsReadBackFromTheDiskNotFromTheCache)
{
    struct statfs where {};
    if (::statfs(dst.c_str(), &where) == 0 && where.f_type == TMPFS_MAGIC)
        GTEST_SKIP() << "a tmpfs has no disk to read from";
    constexpr std::size_t kBytes = 4 << 20;
    writeFile("f", std::string(kBytes, 'r'));
    (void)readFile(src / "f");  // the source comes from the cache
    const std::optional<long long> before = bytesReadFromStorage();
    if (!before)
        GTEST_SKIP() << "the kernel counts no bytes read from storage";
    fso::CopySettings settings;
    settings.verifyCopies = true;
    ASSERT_FALSE(fso::copyFile(placeAt(src / "f"), placeAt(dst / "f"), kNoHook, settings));
    // The source was read into the cache beforehand, so growth by 4194304 bytes or more has to
    // come from reading the copy back. A read-back served from the cache would not be counted
    // here.
    EXPECT_GE(*bytesReadFromStorage() - *before, static_cast<long long>(kBytes));
}

constexpr off_t kMiB = off_t{1} << 20;

struct SparseVerifyCase {
    const char* name;
    off_t size;
    bool keepHoles;   // false: the copy is written out whole, holes as zeros
    off_t spoiledAt;  // the byte of the copy flipped before its read-back, or -1
    off_t mostRead;   // bytes that copy and read-back may read together
};

// A file of size bytes with a megabyte or two of data in three places
// and holes around them, up to its end.
std::vector<std::pair<off_t, std::string>> writeSparse(const fs::path& path, off_t size)
{
    // 4 MiB of data in total. For a size of 256 MiB the pieces start at 0, 128 and 248 MiB. The
    // size has to be at least 20 MiB, or the middle piece would run into the last one.
    const std::vector<std::pair<off_t, std::string>> data = {
        {0, std::string(kMiB, 'a')}, {size / 2, std::string(2 * kMiB, 'b')}, {size - 8 * kMiB, std::string(kMiB, 'c')}};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (const auto& [at, bytes] : data)
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    // The last piece ends 7 MiB before size, so without this the file would be that much shorter
    // and would have no hole at its end.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return data;
}

std::string readAt(const fs::path& path, off_t at, std::size_t length)
{
    std::string bytes(length, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed pread gives -1, taken here as 0, so the result is empty. A short read gives a short
    // string. Either way the comparison with the expected bytes fails instead of matching the
    // zeros the string was filled with.
    bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(::pread(fd, bytes.data(), length, at), 0)));
    ::close(fd);
    return bytes;
}

class VerifiedSparseCopy : public FileSystemObject, public ::testing::WithParamInterface<SparseVerifyCase> {};

TEST_P(VerifiedSparseCopy, ReadsBackTheDataAndFindsAChangeInDataOrHoles)
{
    const SparseVerifyCase& c = GetParam();
    const auto data = writeSparse(src / "sparse", c.size);
    fso::CopySettings settings;
    settings.verifyCopies = true;
    // Keeping holes goes with keeping attributes: with this off, the copy is written out whole.
    settings.keepAttributes = c.keepHoles;
    const std::optional<long long> before = bytesReadByCalls();
    std::error_code error;
    {
        // Filled in place and just for the spoiled cases; with spoiledAt at -1 no callback is
        // installed. It must be gone before the checks below but present during the copy.
        std::optional<CopyTamper> tamper;
        if (c.spoiledAt >= 0)
            tamper.emplace("sparse", c.spoiledAt);
        error = fso::copyFile(placeAt(src / "sparse"), placeAt(dst / "sparse"), kNoHook, settings);
    }
    if (before) {
        // This catches holes being read as zeros. The large file has 4 MiB of data, so copying and
        // reading back need about 8 MiB of the 64 allowed, while going through its holes would
        // take 64 GiB. The small case may read its 256 MiB in full twice and still stay under 1
        // GiB.
        EXPECT_LE(*bytesReadByCalls() - *before, c.mostRead);
    }
    if (c.spoiledAt >= 0) {
        EXPECT_EQ(error, fso::FsError::CopyMismatch);
        // Nothing stood under this name before, so a rejected copy has to leave the folder empty.
        EXPECT_TRUE(namesIn(dst).empty());
        return;
    }
    ASSERT_FALSE(error) << error.message();
    struct stat copied {};
    ASSERT_EQ(::stat((dst / "sparse").c_str(), &copied), 0);
    EXPECT_EQ(copied.st_size, c.size);
    if (!c.keepHoles) {
        // st_blocks counts units of 512 bytes whatever the filesystem's block size, so less than
        // size here would mean that part of the copy takes no space.
        EXPECT_GE(copied.st_blocks * 512, c.size) << "this copy was to have no holes";
    }
    for (const auto& [at, bytes] : data)
        EXPECT_EQ(readAt(dst / "sparse", at, bytes.size()), bytes) << "data at " << at;
}

// The shift is done in off_t because 64 << 30 does not fit in an int.
constexpr off_t kLarge = off_t{64} << 30;
constexpr off_t kSmall = 256 * kMiB;

// The large file has data at 0, at 32 GiB and 8 MiB before its end. kLarge / 2 + kMiB is the
// middle of the 2 MiB piece, kLarge / 4 lies at 16 GiB in the first hole, and kLarge - 1 is the
// last byte of the final hole. kSmall / 4, at 64 MiB, is a hole in the source but written zeros in
// the copy.
INSTANTIATE_TEST_SUITE_P(
    , VerifiedSparseCopy,
    ::testing::Values(SparseVerifyCase{"left_alone", kLarge, true, -1, 64 * kMiB},
                      SparseVerifyCase{"spoiled_in_its_data", kLarge, true, kLarge / 2 + kMiB, 64 * kMiB},
                      SparseVerifyCase{"spoiled_in_a_hole", kLarge, true, kLarge / 4, 64 * kMiB},
                      SparseVerifyCase{"spoiled_in_the_hole_at_its_end", kLarge, true, kLarge - 1, 64 * kMiB},
                      SparseVerifyCase{"left_alone_copied_without_holes", kSmall, false, -1, 4 * kSmall},
                      SparseVerifyCase{"spoiled_where_copied_without_holes", kSmall, false, kSmall / 4, 4 * kSmall}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileSystemObject, MoveNeverReplaces)
{
    writeFile("f", "source");
    writeFile("f", "dest", 0, dst);
    EXPECT_EQ(move(src / "f", dst / "f"), std::errc::file_exists);
    EXPECT_EQ(readFile(src / "f"), "source");
    EXPECT_EQ(readFile(dst / "f"), "dest");

    writeFile("g", "moved");
    ASSERT_FALSE(move(src / "g", dst / "g"));
    EXPECT_FALSE(fs::exists(src / "g"));
    EXPECT_EQ(readFile(dst / "g"), "moved");
}

TEST_F(FileSystemObject, ReplaceByMoveSwapsInOneStep)
{
    writeFile("f", "source");
    writeFile("f", "dest", 0, dst);
    ASSERT_FALSE(move(src / "f", dst / "f", fso::Replace::Yes));
    EXPECT_FALSE(fs::exists(src / "f"));
    EXPECT_EQ(readFile(dst / "f"), "source");
}

TEST_F(FileSystemObject, ReplaceByMoveOfOneFileUnderTwoNamesKeepsIt)
{
    writeFile("f", "only copy");
    fs::create_hard_link(src / "f", dst / "f");
    // rename between two names of one file succeeds and does nothing, so trusting it would report
    // a move with the source still there. The second call names the very same path, where removing
    // the source after the move would lose the only copy.
    EXPECT_EQ(move(src / "f", dst / "f", fso::Replace::Yes), fso::FsError::SameFile);
    EXPECT_EQ(move(src / "f", src / "f", fso::Replace::Yes), fso::FsError::SameFile);
    EXPECT_EQ(readFile(src / "f"), "only copy");
    EXPECT_EQ(readFile(dst / "f"), "only copy");
}

// As on a filesystem without RENAME_NOREPLACE while this lives: a name is
// taken by a hard link, and the old name then removed.
class LinkingRenames {
public:
    LinkingRenames() { fso::setNoReplaceRenamesForTesting(false); }
    ~LinkingRenames() { fso::setNoReplaceRenamesForTesting(true); }
};

// link refuses a name that is taken, so it keeps the promise not to replace without a separate
// check. For a moment the file has two names, and the link count of 1 at the end shows that the
// old one went.
TEST_F(FileSystemObject, MoveByALinkNeverReplacesAndLeavesOneName)
{
    const LinkingRenames linking;
    writeFile("f", "source");
    writeFile("f", "dest", 0, dst);
    EXPECT_EQ(move(src / "f", dst / "f"), std::errc::file_exists);
    EXPECT_EQ(readFile(dst / "f"), "dest");

    writeFile("g", "moved");
    ASSERT_FALSE(move(src / "g", dst / "g"));
    EXPECT_FALSE(fs::exists(src / "g"));
    EXPECT_EQ(readFile(dst / "g"), "moved");
    EXPECT_EQ(fs::hard_link_count(dst / "g"), 1u);
}

// The new name is there when the old one cannot go: the move fails with the
// reason, and the file is left where it was, under its one name.
TEST_F(FileSystemObject, MoveByALinkWhoseOldNameCannotGoFailsAndLeavesTheFileAsItWas)
{
    // Root passes over the folder's mode, and the old name would then go without trouble. The
    // object has to live until the move is done.
    const PermissionsBind bind;
    if (!bind.ok())
        GTEST_SKIP() << "cannot make permissions bind root";
    const LinkingRenames linking;
    writeFile("f", "only copy");
    ASSERT_EQ(::chmod(src.c_str(), 0555), 0);  // a link from it may still be made
    // The error is kept and checked after src is writable again, so a failed check does not leave
    // a folder that cannot be emptied.
    const std::error_code error = move(src / "f", dst / "f");
    ::chmod(src.c_str(), 0755);
    EXPECT_EQ(error, std::errc::permission_denied);
    EXPECT_EQ(readFile(src / "f"), "only copy");
    // A count of 1 shows that the new name, already made when removing the old one failed, was
    // taken back.
    EXPECT_EQ(fs::hard_link_count(src / "f"), 1u);
    EXPECT_FALSE(fs::exists(dst / "f"));
}

TEST_F(FileSystemObject, MoveAcrossFilesystemsCopiesThenRemovesTheSource)
{
    // A mount of its own makes rename fail between src and this folder, which forces the move to
    // copy.
    ScratchFilesystem other(root / "other", "8m");
    if (!other.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    EXPECT_TRUE(fso::onOneFilesystem(src, dst));
    EXPECT_FALSE(fso::onOneFilesystem(src, root / "other"));
    const fs::path source = writeFile("f", "travels", 1'400'000'000);
    bool sourceLeft = false;
    fso::SourceState copied;
    ASSERT_FALSE(move(source, root / "other" / "f", fso::Replace::No, sourceLeft, copied));
    EXPECT_TRUE(sourceLeft) << "the source waits until its copy is on disk";
    EXPECT_EQ(readFile(root / "other" / "f"), "travels");
    ASSERT_FALSE(fso::removeMovedSource(placeAt(source), copied, kSettings));
    EXPECT_FALSE(fs::exists(source));

    writeFile("g", "replaces");
    writeFile("g", "old", 0, root / "other");
    ASSERT_FALSE(move(src / "g", root / "other" / "g", fso::Replace::Yes, sourceLeft, copied));
    EXPECT_EQ(readFile(root / "other" / "g"), "replaces");
    // The source grows from 8 bytes to 39 after its copy was made, while copied still describes
    // the shorter file. Removing it now would lose text that the copy does not have.
    writeFile("g", "replaces, and a line appended meanwhile");
    EXPECT_EQ(fso::removeMovedSource(placeAt(src / "g"), copied, kSettings), fso::FsError::ChangedWhileCopied);
    EXPECT_EQ(readFile(src / "g"), "replaces, and a line appended meanwhile");
}

TEST_F(FileSystemObject, FullFilesystemKeepsSourceAndDestination)
{
    // 64 KiB cannot take the 1 MiB file, so both calls run out of space while writing. The move
    // has to copy here as well, and must not give up its source when that copy fails.
    ScratchFilesystem small(root / "small", "64k");
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    writeFile("big", std::string(1 << 20, 'b'));
    writeFile("big", "small old file", 0, root / "small");

    EXPECT_EQ(copy(src / "big", root / "small" / "big", kNoHook), std::errc::no_space_on_device);
    EXPECT_EQ(move(src / "big", root / "small" / "big", fso::Replace::Yes), std::errc::no_space_on_device);
    EXPECT_EQ(readFile(src / "big"), std::string(1 << 20, 'b'));
    EXPECT_EQ(readFile(root / "small" / "big"), "small old file");
    EXPECT_EQ(namesIn(root / "small"), std::vector<std::string>{"big"});
}

} // namespace
} // namespace vantro::test
