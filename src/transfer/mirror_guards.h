#pragma once

// What keeps a mirror's removals from emptying OUT by mistake: an IN that
// holds nothing, or one where a filesystem is to be mounted and is not,
// would make them remove everything; an IN inside OUT would remove IN.

#include <filesystem>
#include <string>

namespace vantro {

enum class MirrorRefusal {
    None,
    InEmpty,       // IN holds no entry at all
    InNotMounted,  // IN is, or lies below, a mount point of /etc/fstab that is not mounted
    InInsideOut,   // IN is OUT or lies inside it, also by a link or a bind mount
};

// mountPoint: the mount point that is not mounted, for the message.
MirrorRefusal checkMirrorSource(const std::filesystem::path& in, const std::filesystem::path& out,
                                std::string& mountPoint);

// The message of a refusal, with the mount point it is about where there is one.
std::string mirrorRefusalText(MirrorRefusal refusal, const std::string& mountPoint);

} // namespace vantro
