#include "file_replace.h"

#include "file_handle.h"

#include <cerrno>
#include <cstdio>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantro::settings {
namespace {

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string hiddenTemporaryName(const std::string& path)
{
    static std::mt19937_64 generator{std::random_device{}()};
    const std::size_t nameStart = path.rfind('/') + 1;  // 0 when there is no slash
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(generator()));
    return path.substr(0, nameStart) + '.' + path.substr(nameStart) + suffix;
}

// A temporary file that is removed when it goes out of scope, unless it was
// renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& beside)
    {
        // O_EXCL with a fresh name rather than mkstemp: mode 0666 lets the
        // umask decide a new file's bits, as for any file the user creates.
        for (int attempt = 0; attempt < 8 && !file_.valid(); ++attempt) {
            path_ = hiddenTemporaryName(beside);
            file_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!file_.valid() && errno != EEXIST)
                break;
        }
        created_ = file_.valid();
    }
    ~TemporaryFile()
    {
        file_.close();
        if (created_ && !committed_)
            ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool valid() const { return file_.valid(); }
    int fd() const { return file_.get(); }

    bool write(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t written = ::write(file_.get(), bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }

    // Flushes the content to disk before the rename, so that a crash can
    // never leave the real name on a file whose data was not yet written.
    bool commitAs(const std::string& path)
    {
        if (::fsync(file_.get()) != 0 || !file_.close())
            return false;
        if (::rename(path_.c_str(), path.c_str()) != 0)
            return false;
        committed_ = true;
        return true;
    }

private:
    std::string path_;
    FileHandle file_;
    bool created_ = false;
    bool committed_ = false;
};

void keepOwnerAndMode(int fd, const struct stat& old)
{
    // Only root may hand the file back to another owner; for anyone else
    // this fails harmlessly and the file becomes theirs.
    const bool ownerKept = ::fchown(fd, old.st_uid, old.st_gid) == 0;
    // Set-id bits never pass to a file of another owner.
    ::fchmod(fd, old.st_mode & (ownerKept ? 07777 : 0777));
}

// The rename itself lives in the folder; without this a crash could bring
// back the old file.
void flushFolder(const std::string& folder)
{
    FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        ::fsync(dir.get());
}

bool readAll(int fd, std::string& bytes)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (bytes.size() + static_cast<std::size_t>(got) > kMaxFileBytes) {
            errno = EFBIG;  // grew beyond the limit while we read
            return false;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

bool mayWrite(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) != 0
           && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

ReadResult readWholeFile(const std::string& path, std::string& bytes, int* reason)
{
    bytes.clear();
    const auto unusable = [reason](int why) {
        if (reason)
            *reason = why;
        return ReadResult::Unusable;
    };
    // O_NONBLOCK: a FIFO under the file's name must not hang the program.
    FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.valid())
        return errno == ENOENT ? ReadResult::Missing : unusable(errno);
    struct stat st;
    if (::fstat(file.get(), &st) != 0)
        return unusable(errno);
    if (!S_ISREG(st.st_mode))
        return unusable(S_ISDIR(st.st_mode) ? EISDIR : kNotARegularFile);
    if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes)
        return unusable(EFBIG);
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    if (!readAll(file.get(), bytes)) {
        const int why = errno;
        bytes.clear();
        return unusable(why);
    }
    return ReadResult::Read;
}

bool replaceFile(const std::string& path, std::initializer_list<std::string_view> pieces)
{
    struct stat old;
    const bool exists = ::stat(path.c_str(), &old) == 0;
    if (exists && (!S_ISREG(old.st_mode) || !mayWrite(path)))
        return false;
    TemporaryFile temporary(path);
    if (!temporary.valid())
        return false;
    if (exists)
        keepOwnerAndMode(temporary.fd(), old);
    for (const std::string_view piece : pieces) {
        if (!temporary.write(piece))
            return false;
    }
    if (!temporary.commitAs(path))
        return false;
    flushFolder(folderOf(path));
    return true;
}

} // namespace vantro::settings
