/*
 * Makes an ext4 filesystem in an image file by running truncate, mkfs.ext4 and mount as children,
 * and ties the mount to the life of one object. mountRoomFor works out the size and passes it to
 * mount, which hands out an object only after the last step went well. A failed step gives nullptr
 * and its reason in why. The destructor unmounts before it deletes the image and the mount point.
 */
#include "bench_mount.h"

#include "bench_process.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <system_error>
#include <vector>

namespace vantro::bench {

namespace fs = std::filesystem;

namespace {

// fs::remove takes away a folder only when it is empty, so a mount point that still shows files
// stays, and the error is dropped.
void removeQuietly(const fs::path& image, const fs::path& mountPoint)
{
    std::error_code ignored;
    fs::remove(image, ignored);
    fs::remove(mountPoint, ignored);
}

// Why the step failed, or empty when it went well; its own words are on stderr.
std::string failureOf(const std::vector<std::string>& argv)
{
    if (!onPath(argv[0]))
        return argv[0] + " is not installed";
    const int exitCode = runChild(argv).exitCode;
    return exitCode == 0 ? std::string() : argv[0] + " failed (exit " + std::to_string(exitCode) + ")";
}

bool unmounted(const fs::path& mountPoint)
{
    try {
        // A lazy unmount when something still holds it: the image goes once that lets go.
        return runChild({"umount", mountPoint.native()}).exitCode == 0 ||
               runChild({"umount", "-l", mountPoint.native()}).exitCode == 0;
    } catch (const std::exception&) {
        return false;  // no fork: a destructor must not throw
    }
}

} // namespace

std::unique_ptr<LoopFilesystem> LoopFilesystem::mount(const fs::path& image, const fs::path& mountPoint,
                                                      std::int64_t imageBytes, std::int64_t inodes, std::string& why)
{
    if (::geteuid() != 0) {
        why = "mounting a loop image needs root";
        return nullptr;
    }
    std::error_code error;
    fs::create_directories(mountPoint, error);
    if (error) {
        why = "no mount point " + mountPoint.native() + ": " + error.message();
        return nullptr;
    }
    // Inode tables and journal written now, so that no lazy initialisation
    // writes behind the timed runs.
    const std::vector<std::vector<std::string>> steps{
        {"truncate", "-s", std::to_string(imageBytes), image.native()},
        {"mkfs.ext4", "-q", "-F", "-N", std::to_string(inodes), "-E", "lazy_itable_init=0,lazy_journal_init=0",
         image.native()},
        {"mount", "-o", "loop", image.native(), mountPoint.native()},
    };
    // Each step needs the one before it. As mount comes last, a failure at any step leaves nothing
    // mounted, and removing the two paths is enough.
    for (const auto& argv : steps) {
        why = failureOf(argv);
        if (!why.empty()) {
            removeQuietly(image, mountPoint);
            return nullptr;
        }
    }
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<LoopFilesystem>(new LoopFilesystem(image, mountPoint, imageBytes));
}

std::unique_ptr<LoopFilesystem> LoopFilesystem::mountRoomFor(const fs::path& dir, std::int64_t files,
                                                             std::int64_t bytes, std::int64_t folders,
                                                             std::string& why)
{
    constexpr std::int64_t blockBytes = 4096;
    const std::int64_t entries = files + folders;
    // Every entry is charged one whole block on top of the bytes. 1000 files and 24 folders with
    // 100 MiB in all give 2 * (100 + 4) + 256 = 464 MiB, and 1024 + 4096 = 5120 inodes.
    const std::int64_t imageBytes = 2 * (bytes + entries * blockBytes) + (std::int64_t{256} << 20);
    return mount(dir / "other.img", dir / "other", imageBytes, entries + 4096, why);
}

LoopFilesystem::~LoopFilesystem()
{
    // While the mount is still there its image is in use, so both paths are kept and named for the
    // user.
    if (!unmounted(mountPoint_)) {
        std::fprintf(stderr, "vantro_bench: could not unmount %s; remove it and %s by hand\n", mountPoint_.c_str(),
                     image_.c_str());
        return;
    }
    removeQuietly(image_, mountPoint_);
}

} // namespace vantro::bench
