/*
 * Decides whether a mirror may take IN as its source, and words the refusal where it may not. The
 * checks run in order, and the first that applies is the answer: the overlap of the two paths, the
 * mount points of fstab against the kernel's mount table, then whether IN has an entry. Mount
 * points are compared as plain strings, so both tables and the folders above IN must come in one
 * form: absolute, unescaped, without a trailing separator.
 */
#include "mirror_guards.h"

#include "file_system_object.h"
#include "path_text.h"

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <dirent.h>
#include <mntent.h>

namespace vantro {
namespace {

namespace fs = std::filesystem;

bool holdsNothing(const fs::path& folder)
{
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return false;  // the run tells why it cannot be read
    bool empty = true;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(listing);
    return empty;
}

// The mount table writes a space as \040, a tab as \011 and so on.
std::string unescaped(const std::string& field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three digits must follow the backslash: in \040 they give 0 * 64 + 4 * 8 + 0 = 32, a
        // space. A backslash nearer the end is kept as it is.
        if (field[i] == '\\' && i + 3 < field.size()) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// The mount point is the fifth field of a line. A table that cannot be opened gives an empty set,
// and each folder listed in fstab then counts as not mounted.
std::set<std::string> mountedPoints()
{
    std::set<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point)
            points.insert(unescaped(point));
    }
    return points;
}

// The folders /etc/fstab mounts something on: getmntent undoes its escapes.
std::set<std::string> fstabPoints()
{
    std::set<std::string> points;
    FILE* table = ::setmntent("/etc/fstab", "r");
    if (!table)
        return points;
    while (const mntent* entry = ::getmntent(table)) {
        const std::string point = entry->mnt_dir;
        // Swap entries have no path here, and the root is mounted in any case.
        if (point.starts_with('/') && point != "/")
            points.insert(withoutTrailingSeparator(fs::path(point).lexically_normal().native()));
    }
    ::endmntent(table);
    return points;
}

// IN itself and each folder above it, as the kernel resolves them.
std::vector<std::string> inAndAbove(const fs::path& in)
{
    std::error_code error;
    fs::path folder = fs::canonical(in, error);
    if (error)
        folder = fs::absolute(in).lexically_normal();
    std::vector<std::string> folders;
    // Ends before the root, which has no relative path: /mnt/usb/photos gives itself, /mnt/usb and
    // /mnt.
    for (; folder.has_relative_path(); folder = folder.parent_path())
        folders.push_back(folder.native());
    return folders;
}

} // namespace

MirrorRefusal checkMirrorSource(const fs::path& in, const fs::path& out, std::string& mountPoint)
{
    if (fso::isSameOrInside(in, out))
        return MirrorRefusal::InInsideOut;
    const std::set<std::string> listed = fstabPoints();
    if (!listed.empty()) {
        const std::set<std::string> mounted = mountedPoints();
        for (const std::string& folder : inAndAbove(in)) {
            if (listed.contains(folder) && !mounted.contains(folder)) {
                mountPoint = folder;
                return MirrorRefusal::InNotMounted;
            }
        }
    }
    // Comes last, since a mount point without its filesystem is often empty too, and the refusal
    // above names the cause.
    return holdsNothing(in) ? MirrorRefusal::InEmpty : MirrorRefusal::None;
}

std::string mirrorRefusalText(MirrorRefusal refusal, const std::string& mountPoint)
{
    switch (refusal) {
    case MirrorRefusal::None: break;
    case MirrorRefusal::InEmpty:
        return "INフォルダが空です。--delete はOUTの中身をすべて削除することになるため、実行しません。";
    case MirrorRefusal::InInsideOut:
        return "INフォルダがOUTフォルダの中にあります。--delete はINを削除することになるため、実行しません。";
    case MirrorRefusal::InNotMounted:
        return "INフォルダのマウントポイントがマウントされていません: " + mountPoint
               + "\n--delete はOUTの中身をすべて削除することになるため、実行しません。";
    }
    return {};
}

} // namespace vantro
