#pragma once

#include <unistd.h>

namespace vantro {

// A file descriptor that is closed on every way out.
class FileHandle {
public:
    explicit FileHandle(int fd = -1) : fd_(fd) {}
    ~FileHandle() { close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the one held and holds fd instead.
    void reset(int fd)
    {
        close();
        fd_ = fd;
    }

    // Closing can report a late write error, so callers that care ask.
    bool close()
    {
        const bool ok = fd_ < 0 || ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }

private:
    int fd_;
};

} // namespace vantro
