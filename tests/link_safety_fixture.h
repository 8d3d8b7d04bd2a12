#pragma once

// What the tests of trees with links swapped in and of deep trees share: a
// descriptor closed on every way out, the failure a run had at a path, and
// the fixture that removes its trees one folder at a time.

#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace vantro::test {

using Tree = std::map<std::string, std::string>;

inline const char* modeName(TransferMode mode)
{
    return mode == MODE_COPY ? "copy" : "move";
}

inline const TransferFailure* failureOf(FailedStep step, const fs::path& path)
{
    for (const TransferFailure& failure : state().failures.entries())
        if (failure.step == step && failure.path == path)
            return &failure;
    return nullptr;
}

inline bool hasFailure(FailedStep step, const fs::path& path)
{
    return failureOf(step, path) != nullptr;
}

// A descriptor closed on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

inline int openFolderAt(int parent, const std::string& name)
{
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

inline std::vector<std::string> namesAt(int folder)
{
    std::vector<std::string> names;
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

inline void removeEverythingAt(int folder)
{
    for (const std::string& name : namesAt(folder)) {
        struct stat st {};
        ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (S_ISDIR(st.st_mode)) {
            {
                Descriptor sub(openFolderAt(folder, name));
                removeEverythingAt(sub.get());
            }
            ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(folder, name.c_str(), 0);
        }
    }
}

// A transfer test whose trees may lie past the reach of a full path, or
// hold a link out of them: everything below the temporary root is removed
// one folder at a time, never through a link, before the base class removes
// the root itself.
class LinkSafetyTest : public TransferTest {
protected:
    LinkSafetyTest() { fs::create_directory(outside); }
    ~LinkSafetyTest() override
    {
        Descriptor top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        removeEverythingAt(top.get());
    }

    // A folder outside both trees, where a link may lead.
    const fs::path outside = root / "outside";
};

} // namespace vantro::test
