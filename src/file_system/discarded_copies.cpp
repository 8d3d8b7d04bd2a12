// The copies of a run that are never named, closed where nobody waits.

#include "file_system_detail.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

// Below this a copy's blocks go in well under a frame.
constexpr blkcnt_t kDiscardElsewhereBlocks = (64 << 20) / 512;

bool slowToClose(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_blocks >= kDiscardElsewhereBlocks;
}

// The closing process: takes each descriptor sent on the socket and closes
// it, until the other end has gone. It runs after a fork of a process with
// threads, so it calls only what is safe there.
[[noreturn]] void closeWhatComes(int socket)
{
    for (;;) {
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(socket, &message, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            ::_exit(0);
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
                ::close(fd);
            }
        }
    }
}

bool sendDescriptor(int socket, int fd)
{
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        return sent == 1;
    }
}

} // namespace

// The closing process, started with the first large copy to close. Forked
// twice, so that it is nobody's child to wait for: it ends by itself once
// this end of the socket is closed and it has closed what it was sent.
struct DiscardedCopies::Closer {
    ~Closer()
    {
        if (socket >= 0)
            ::close(socket);
    }

    void close(int fd)
    {
        std::lock_guard lock(mutex);
        if ((socket >= 0 || start()) && sendDescriptor(socket, fd)) {
            ::close(fd);  // the descriptor on its way holds the file now: this close is cheap
            return;
        }
        ::close(fd);  // no process for it: slower to show, never lost
    }

    // Called under mutex.
    bool start()
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return false;
        const pid_t child = ::fork();
        if (child == 0) {
            if (::fork() != 0)
                ::_exit(0);
            // Nothing else of the run's stays open in it.
            ::dup2(ends[1], 0);
            ::close_range(1, ~0U, 0);
            closeWhatComes(0);
        }
        ::close(ends[1]);
        if (child < 0) {
            ::close(ends[0]);
            return false;
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        socket = ends[0];
        return true;
    }

    std::mutex mutex;
    int socket = -1;
};

DiscardedCopies::DiscardedCopies() : closer_(std::make_unique<Closer>()) {}

DiscardedCopies::~DiscardedCopies() = default;

void DiscardedCopies::close(int fd)
{
    if (slowToClose(fd))
        closer_->close(fd);
    else
        ::close(fd);
}

} // namespace vantro::fso
