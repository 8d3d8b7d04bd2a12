/*
 * Brings up an sshfs mount on this machine in three dependent steps: keys and folders, then sshd,
 * then the mount, with a relay put between sshfs and sshd when the setup calls for it. The
 * constructor runs the steps in order and stops at the first that fails, whose message stays in
 * reason_. Since the helpers start asynchronously, each start is followed by polling until its
 * effect can be observed or the helper has exited. Teardown runs in one place, from the client's
 * side to the server's, and copes with a setup that got only part of the way.
 */
#include "ssh_share.h"

#include "system_tool.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace vantro::support {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr long kFuseMagic = 0x65735546;

// A bare mount point also answers statfs, with the type of the filesystem below it, so the type
// has to match too. A statfs that fails counts as not mounted.
bool isFuseMount(const fs::path& folder)
{
    struct statfs info {};
    return ::statfs(folder.c_str(), &info) == 0 && info.f_type == kFuseMagic;
}

bool accepts(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return connected;
}

// Waits for something a helper brings about; false when it did not come in time.
template <typename Ready>
bool waitUntil(Ready ready, std::chrono::milliseconds limit)
{
    // The condition is tested before the deadline, so it is tried at least once, and success
    // during the last sleep still counts.
    const auto deadline = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string missingTool()
{
    for (const char* tool : {"sshd", "ssh", "ssh-keygen", "sshfs"})
        if (!findTool(tool))
            return std::string(tool) + " not found (Debian packages openssh-server, openssh-client, sshfs)";
    return {};
}

// sshd wants its privilege separation folder, which its service would make.
bool havePrivilegeSeparationFolder(std::string& why)
{
    std::error_code error;
    fs::create_directories("/run/sshd", error);
    if (error)
        why = "cannot make /run/sshd: " + error.message();
    return !error;
}

} // namespace

SshShare::SshShare(const fs::path& folder, const SshShareSetup& setup)
    : folder_(folder), served_(folder / "served"), mountPoint_(folder / "share")
{
    // Order matters: sshd's configuration names the keys, and the mount needs sshdPort_. The &&
    // chain skips the steps after a failed one.
    mounted_ = makeKeys() && startSshd() && mount(setup);
    if (!mounted_)
        release();
}

SshShare::~SshShare()
{
    release();
}

bool SshShare::answers() const
{
    return mounted_ && isFuseMount(mountPoint_);
}

std::vector<std::string> SshShare::sshOptions() const
{
    // BatchMode makes ssh fail instead of waiting at a prompt. The host key is made anew for each
    // share, so it is neither checked against known hosts nor remembered.
    return {"-p", std::to_string(sshPort()), "-i", (folder_ / "client_key").native(),
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"};
}

std::uint16_t SshShare::sshPort() const
{
    return proxy_ ? proxy_->port() : sshdPort_;
}

bool SshShare::makeKeys()
{
    if (::geteuid() != 0) {
        reason_ = "a private sshd and a FUSE mount need root";
        return false;
    }
    // Opening the device, not just finding its node, shows that FUSE can be used here.
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        reason_ = std::string("no FUSE here: /dev/fuse: ") + std::strerror(errno);
        return false;
    }
    ::close(fuse);
    if (reason_ = missingTool(); !reason_.empty())
        return false;
    for (const char* key : {"host_key", "client_key"}) {
        const ToolResult made = runTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (folder_ / key).native()});
        if (made.status != 0) {
            reason_ = "ssh-keygen failed: " + made.output;
            return false;
        }
    }
    std::error_code error;
    fs::copy_file(folder_ / "client_key.pub", folder_ / "authorized_keys", error);
    fs::create_directory(served_, error);
    fs::create_directory(mountPoint_, error);
    if (error) {
        reason_ = "cannot lay out the share's folder: " + error.message();
        return false;
    }
    return true;
}

bool SshShare::startSshd()
{
    if (!havePrivilegeSeparationFolder(reason_))
        return false;
    sshdPort_ = freeLocalPort();
    const fs::path config = folder_ / "sshd_config";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // sshd reads it. StrictModes no keeps sshd from rejecting authorized_keys over the permissions
    // of the caller's folder.
    std::ofstream(config) << "Port " << sshdPort_ << "\nListenAddress 127.0.0.1\n"
                          << "HostKey " << (folder_ / "host_key").native() << "\n"
                          << "AuthorizedKeysFile " << (folder_ / "authorized_keys").native() << "\n"
                          << "PidFile " << (folder_ / "sshd.pid").native() << "\n"
                          << "StrictModes no\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                          << "KbdInteractiveAuthentication no\nUsePAM no\nUseDNS no\nLogLevel ERROR\n"
                          << "Subsystem sftp internal-sftp\n";
    std::string why;
    // -D keeps sshd in the foreground, so the process held here is the server itself; -e sends its
    // messages to standard error instead of syslog.
    sshd_ = BackgroundProcess::start({"sshd", "-D", "-e", "-f", config.native()}, {.log = folder_ / "sshd.log"}, why);
    if (!sshd_) {
        reason_ = "sshd: " + why;
        return false;
    }
    // An sshd that exits early ends the wait at once, and the second running() check then reports
    // it as a failure.
    if (!waitUntil([this] { return accepts(sshdPort_) || !sshd_->running(); }, 10s) || !sshd_->running()) {
        reason_ = "sshd did not start:" + lastLines(folder_ / "sshd.log", 5);
        return false;
    }
    return true;
}

bool SshShare::mount(const SshShareSetup& setup)
{
    // Reconnecting implies the proxy even at zero delay, since cutting its connections is how a
    // loss is staged.
    if (setup.oneWay.count() > 0 || setup.throughProxy || setup.reconnect) {
        proxy_ = std::make_unique<LatencyProxy>(sshdPort_, setup.oneWay);
        if (!proxy_->listening()) {
            reason_ = proxy_->why();
            return false;
        }
    }
    std::string options = "port=" + std::to_string(sshPort()) + ",IdentityFile=" + (folder_ / "client_key").native()
                          + ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR";
    // ssh gives up after two unanswered probes 2 s apart, about 4 s of silence, and sshfs can then
    // connect again.
    if (setup.reconnect)
        options += ",reconnect,ServerAliveInterval=2,ServerAliveCountMax=2";
    std::string why;
    // Set before the start, because sshfs may still mount after a wait that timed out; release()
    // must then try to unmount.
    mountTried_ = true;
    sshfs_ = BackgroundProcess::start(
        {"sshfs", "-f", "-o", options, "root@127.0.0.1:" + served_.native(), mountPoint_.native()},
        {.log = folder_ / "sshfs.log"}, why);
    if (!sshfs_) {
        reason_ = "sshfs: " + why;
        return false;
    }
    if (!waitUntil([this] { return isFuseMount(mountPoint_) || !sshfs_->running(); }, 20s)
        || !isFuseMount(mountPoint_)) {
        reason_ = "sshfs did not mount:" + lastLines(folder_ / "sshfs.log", 5);
        return false;
    }
    return true;
}

// Safe to call twice, as happens when the destructor follows a failed constructor: the flag is
// cleared and the pointers are empty by then. Unmounting comes first, while sshfs and its server
// can still answer.
void SshShare::release()
{
    if (mountTried_) {
        // A file still open keeps it busy for a moment.
        const auto deadline = Clock::now() + 3s;
        int result;
        while ((result = ::umount2(mountPoint_.c_str(), 0)) != 0 && errno == EBUSY && Clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        // Still busy after 3 s: a lazy detach takes the mount out of the tree now and finishes
        // once its last user lets go.
        if (result != 0 && errno == EBUSY)
            ::umount2(mountPoint_.c_str(), MNT_DETACH);
        mountTried_ = false;
    }
    mounted_ = false;
    sshfs_.reset();
    proxy_.reset();
    sshd_.reset();
}

} // namespace vantro::support
