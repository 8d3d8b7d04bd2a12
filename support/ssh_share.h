#pragma once

// A share as a user mounts one from a file server: a private sshd of our own
// on 127.0.0.1, and an sshfs mount of one of its folders, optionally through
// a LatencyProxy that makes it answer as across a network. Everything it
// makes (keys, configuration, the served folder, the mount point) lives in a
// folder of the caller's; nothing of the system's sshd or of root's ~/.ssh
// is read or changed. The destructor unmounts and ends both.

#include "background_process.h"
#include "latency_proxy.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vantro::support {

struct SshShareSetup {
    std::chrono::milliseconds oneWay{0};  // the proxy's delay each way; 0: sshfs talks to sshd itself
    bool reconnect = false;               // sshfs -o reconnect, which comes back after a lost connection
    bool throughProxy = false;            // also without delay, so that connections can be cut
};

class SshShare {
public:
    // The served folder and the mount point go into folder, which must exist.
    SshShare(const std::filesystem::path& folder, const SshShareSetup& setup = {});
    ~SshShare();
    SshShare(const SshShare&) = delete;
    SshShare& operator=(const SshShare&) = delete;

    // False, with reason(), where it cannot be had: not root, no FUSE, sshd
    // or sshfs missing, or a step failed.
    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    // The mount's top folder, and the same folder as the server sees it.
    const std::filesystem::path& path() const { return mountPoint_; }
    const std::filesystem::path& served() const { return served_; }
    // Whether the mount still answers.
    bool answers() const;
    // The proxy between sshfs and sshd; none where the setup asked for none.
    LatencyProxy* proxy() const { return proxy_.get(); }
    // The port, and the options of ssh, by which ssh or rsync reach the same
    // sshd as root@127.0.0.1, through the proxy where there is one.
    std::uint16_t sshPort() const;
    std::vector<std::string> sshOptions() const;

private:
    bool makeKeys();
    bool startSshd();
    bool mount(const SshShareSetup& setup);
    void release();

    std::filesystem::path folder_;
    std::filesystem::path served_;
    std::filesystem::path mountPoint_;
    std::uint16_t sshdPort_ = 0;
    std::unique_ptr<BackgroundProcess> sshd_;
    std::unique_ptr<LatencyProxy> proxy_;
    std::unique_ptr<BackgroundProcess> sshfs_;
    bool mountTried_ = false;
    bool mounted_ = false;
    std::string reason_;
};

} // namespace vantro::support
