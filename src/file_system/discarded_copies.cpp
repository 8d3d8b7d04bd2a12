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

// One message from the socket: the descriptor it carries, or -1. False once
// the other end has gone.
bool receive(int socket, int& fd)
{
    fd = -1;
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    while ((got = ::recvmsg(socket, &message, 0)) < 0 && errno == EINTR) {
    }
    if (got <= 0)
        return false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return true;
}

// The closing process: takes each descriptor sent on the socket and closes
// it once the sender has closed its own (the message that follows says so),
// so that its close is the last one, which frees the blocks. Until the other
// end has gone. It runs after a fork of a process with threads, so it calls
// only what is safe there.
[[noreturn]] void closeWhatComes(int socket)
{
    int pending = -1;
    for (int fd; receive(socket, fd);) {
        if (fd >= 0) {
            pending = fd;
        } else if (pending >= 0) {
            ::close(pending);
            pending = -1;
        }
    }
    ::_exit(0);
}

// Sends the descriptor, or with fd -1 only a byte.
bool sendDescriptor(int socket, int fd)
{
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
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
        const bool sent = (socket >= 0 || start()) && sendDescriptor(socket, fd);
        ::close(fd);  // where it was sent, the closing process holds the file: this close is cheap
        if (sent)
            sendDescriptor(socket, -1);  // now it may close its own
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
