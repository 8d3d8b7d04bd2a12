#include "latency_proxy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantro::support {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in localAddress(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Small requests go out at once: the delay is ours, not Nagle's.
void sendAtOnce(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in address = localAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    sendAtOnce(fd);
    return fd;
}

bool writeAll(int fd, const std::string& bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t written = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// What one direction holds back: each chunk with the moment it may go on.
struct Held {
    Clock::time_point due;
    std::string bytes;
};

// One direction of a connection: reads from one side, writes to the other
// once each chunk's delay has passed.
struct Direction {
    int from;
    int to;
    std::deque<Held> held{};
    bool ended = false;  // from has closed; to is shut once the rest went on
};

// Sends what is due; false when the other side has gone.
bool sendDue(Direction& way, Clock::time_point now)
{
    while (!way.held.empty() && way.held.front().due <= now) {
        if (!writeAll(way.to, way.held.front().bytes))
            return false;
        way.held.pop_front();
    }
    if (way.ended && way.held.empty())
        ::shutdown(way.to, SHUT_WR);
    return true;
}

// Reads one chunk; false when the side has gone.
bool readChunk(Direction& way, std::chrono::milliseconds delay)
{
    char buffer[65536];
    const ssize_t got = ::recv(way.from, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR)
        return true;
    if (got <= 0) {
        way.ended = true;
        return got == 0;
    }
    way.held.push_back({Clock::now() + delay, std::string(buffer, static_cast<std::size_t>(got))});
    return true;
}

int millisecondsUntilDue(const Direction& a, const Direction& b)
{
    Clock::time_point next = Clock::time_point::max();
    for (const Direction* way : {&a, &b})
        if (!way->held.empty())
            next = std::min(next, way->held.front().due);
    if (next == Clock::time_point::max())
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0)) + (left >= 0 ? 1 : 0);
}

} // namespace

struct LatencyProxy::Pair {
    int client = -1;
    int server = -1;
    ~Pair()
    {
        ::close(client);
        ::close(server);
    }
    void cut() const
    {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
    }
};

std::uint16_t freeLocalPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address = localAddress(0);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

LatencyProxy::LatencyProxy(std::uint16_t targetPort, std::chrono::milliseconds oneWay)
    : targetPort_(targetPort), oneWay_(oneWay)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = localAddress(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0
        || ::pipe2(wake_, O_CLOEXEC) != 0) {
        why_ = std::string("the proxy cannot listen: ") + std::strerror(errno);
        if (listener_ >= 0)
            ::close(listener_);
        listener_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LatencyProxy::~LatencyProxy()
{
    if (listener_ < 0)
        return;
    ending_ = true;
    [[maybe_unused]] const ssize_t woken = ::write(wake_[1], "x", 1);
    acceptor_.join();
    cutConnections();
    for (std::thread& relay : relays_)
        relay.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void LatencyProxy::cutConnections()
{
    std::lock_guard lock(mutex_);
    for (const std::shared_ptr<Pair>& pair : pairs_)
        pair->cut();
    pairs_.clear();
}

void LatencyProxy::acceptLoop()
{
    while (!ending_) {
        pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 || waits[1].revents)
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        sendAtOnce(client);
        auto pair = std::make_shared<Pair>();
        pair->client = client;
        pair->server = connectTo(targetPort_);
        if (pair->server < 0)
            continue;  // the server is not there: the client sees its connection end
        ++taken_;
        std::lock_guard lock(mutex_);
        pairs_.push_back(pair);
        relays_.emplace_back([this, pair] { relay(pair); });
    }
}

void LatencyProxy::relay(const std::shared_ptr<Pair>& pair)
{
    Direction up{pair->client, pair->server};
    Direction down{pair->server, pair->client};
    for (;;) {
        pollfd waits[2] = {{up.ended ? -1 : up.from, POLLIN, 0}, {down.ended ? -1 : down.from, POLLIN, 0}};
        if (up.ended && down.ended && up.held.empty() && down.held.empty())
            return;
        if (::poll(waits, 2, millisecondsUntilDue(up, down)) < 0 && errno != EINTR)
            return;
        if ((waits[0].revents && !readChunk(up, oneWay_)) || (waits[1].revents && !readChunk(down, oneWay_)))
            return;
        const Clock::time_point now = Clock::now();
        if (!sendDue(up, now) || !sendDue(down, now))
            return;
    }
}

} // namespace vantro::support
