#pragma once

// The copy to a share: sshfs through a private sshd on this machine, behind
// the benchmark's own proxy that delays each chunk (round trips of about
// 0, 10 and 40 ms), against cp -a + sync -f, rsync -a + sync -f, eight cp -a
// over different folders and rsync over ssh; and how long a stop takes there.

#include <filesystem>

namespace vantro::bench {

struct ShareOptions {
    double scale = 1.0;
    int reps = 0;   // 0: one timed run each
    int stops = 0;  // stops a latency; 0: five
};

void runShares(const std::filesystem::path& dir, const ShareOptions& options);

} // namespace vantro::bench
