#pragma once

// Counts the files renamed into a folder, as every replacement of the
// settings file is: inotify tells each one, whoever made it.

#include <QString>

#include <sys/inotify.h>
#include <unistd.h>

#include <string>

namespace vantro::test {

class FileReplacements {
public:
    FileReplacements(const std::string& folder, std::string name) : name_(std::move(name))
    {
        watch_ = ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
    }
    ~FileReplacements() { ::close(fd_); }
    FileReplacements(const FileReplacements&) = delete;
    FileReplacements& operator=(const FileReplacements&) = delete;

    bool watching() const { return watch_ >= 0; }

    // The renames onto the name since the last call; the events are queued
    // by the time the rename returned.
    int count()
    {
        alignas(inotify_event) char buffer[4096];
        int seen = 0;
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && name_ == event->name)
                    ++seen;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return seen;
    }

private:
    int fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int watch_ = -1;
    std::string name_;
};

} // namespace vantro::test
