// What a name in a folder held open holds, links not followed.

#include "file_system_detail.h"

#include <cstdio>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace vantro::fso {

// Any failed lookup counts as Nothing, not just a missing name. A link is a File even when it
// points to a folder.
Occupant occupantOf(const Place& place)
{
    struct stat st;
    if (::fstatat(place.folder->fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Occupant::Nothing;
    return S_ISDIR(st.st_mode) ? Occupant::Folder : Occupant::File;
}

// True for dangling links, FIFOs and devices too.
bool fileExists(const Place& place)
{
    struct stat st;
    return ::fstatat(place.folder->fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
}

// The stamp is the modification time in the local time zone. tm_year counts from 1900 and tm_mon
// from 0, so 124 and 2 print as 2024/03. On failure the stamp stays empty.
std::error_code lookAt(const Place& place, FileLook& look)
{
    look = {};
    struct stat st;
    if (::fstatat(place.folder->fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    look.size = st.st_size;
    struct tm local;
    if (!::localtime_r(&st.st_mtim.tv_sec, &local))
        return lastError();
    char text[64];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    look.stamp = text;
    return {};
}

} // namespace vantro::fso
