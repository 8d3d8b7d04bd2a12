#pragma once

// A TCP relay on 127.0.0.1 that holds each chunk it passes for a while in
// each direction, so that a local server answers as one across a network
// does. Cutting every connection it carries stands for a network that goes
// away; it keeps listening, so a client that reconnects gets through again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantro::support {

class LatencyProxy {
public:
    // Relays to 127.0.0.1:targetPort, each chunk delayed by oneWay in each
    // direction (a round trip of twice that).
    LatencyProxy(std::uint16_t targetPort, std::chrono::milliseconds oneWay);
    ~LatencyProxy();
    LatencyProxy(const LatencyProxy&) = delete;
    LatencyProxy& operator=(const LatencyProxy&) = delete;

    // False, with why(), when it could not listen.
    bool listening() const { return listener_ >= 0; }
    const std::string& why() const { return why_; }
    std::uint16_t port() const { return port_; }

    // Ends every connection it carries now, as a lost network would.
    void cutConnections();
    // How many connections it has taken so far.
    int connectionsTaken() const { return taken_.load(); }

private:
    struct Pair;
    void acceptLoop();
    void relay(const std::shared_ptr<Pair>& pair);

    std::uint16_t targetPort_;
    std::chrono::milliseconds oneWay_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // written to end the accepting thread
    std::uint16_t port_ = 0;
    std::string why_;
    std::atomic<bool> ending_{false};
    std::atomic<int> taken_{0};
    std::mutex mutex_;
    std::vector<std::shared_ptr<Pair>> pairs_;
    std::vector<std::thread> relays_;
    std::thread acceptor_;
};

// A port on 127.0.0.1 that nothing listens on at the moment of asking.
std::uint16_t freeLocalPort();

} // namespace vantro::support
