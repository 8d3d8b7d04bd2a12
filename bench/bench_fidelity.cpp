/*
 * Measures three costs of the core against other tools or settings: a move onto another
 * filesystem, copying a sparse file, and carrying attributes. Each part builds or borrows a
 * source, runs its tools in turn once untimed and then for the asked repetitions, and collects the
 * samples in a row struct. The tables are printed from those rows only after every part has run,
 * so an exception from a failed check leaves runFidelity before any table appears. The sparse and
 * attribute parts reuse the same dst folder below dir, so they must run one after the other.
 */
#include "bench_fidelity.h"

#include "worker_count.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace vantro::bench {

namespace {

constexpr std::int64_t kSparseBytes = std::int64_t{1} << 30;
constexpr int kSparseRanges = 8;
// Fixed and different seeds, so that repeated benchmark runs ask for the same contents while the
// sparse and the dense file do not share theirs.
constexpr std::uint64_t kSparseSeed = 0x5EED0004;
constexpr std::uint64_t kDenseSeed = 0x5EED0005;
// The most that attributes may cost: a ratio of on to off under 1.05, so less than 5 percent extra
// time. It applies only to the tree without xattrs.
constexpr double kAttributeGoal = 1.05;
constexpr std::int64_t kBlockBytes = 4096;

// Binary megabytes: 1 << 30 bytes come out as 1024, not 1074.
double megabytes(std::int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// ---- a move into a second filesystem -------------------------------------

struct CrossMoveRow {
    std::string name;
    // The tool tables in timeCrossMove write into these, so the row has to stay in place while
    // they are in use.
    Samples mv, core, window;
    int workers = 0;  // as the core and the window pick them for these folders
};

// Each move goes out of hard links to the source's files (prepareMove), so
// that the copy reads pages already cached and removing the moved names
// frees nothing; mv and the core both see files with two links.

// mv + sync -f, the core and the window in turn; one untimed round first,
// which also has the image's first writes land outside the timed runs.
CrossMoveRow timeCrossMove(const std::string& name, const fs::path& source, const fs::path& moveSource,
                           const fs::path& dest, const TreeShape& shape, int reps)
{
    // Filled by position, so a field added to CrossMoveRow before workers would shift this list.
    // The worker count is taken here for the report's closing note only; it is not passed to the
    // tools.
    CrossMoveRow row{name, {}, {}, {}, workerCount()};
    Samples warmUp[3];
    // The same three tools as in the timed rounds, but bound to throwaway samples, so the slower
    // first round stays out of the medians.
    const MoveTool warmTools[] = {
        {MoveTool::Mv, "mv", warmUp[0]}, {MoveTool::Core, "core", warmUp[1]}, {MoveTool::Window, "window", warmUp[2]}};
    // Passing the shape here and null in the timed rounds limits its use to the warm-up.
    for (const MoveTool& tool : warmTools)
        runFullMove(tool, source, moveSource, dest, &shape);
    std::printf("  %s warm-up, untimed: mv %.3f s  core %.3f s  window %.3f s\n", name.c_str(), warmUp[0].wall[0],
                warmUp[1].wall[0], warmUp[2].wall[0]);

    const MoveTool tools[] = {
        {MoveTool::Mv, "mv", row.mv}, {MoveTool::Core, "core", row.core}, {MoveTool::Window, "window", row.window}};
    for (int rep = 0; rep < reps; ++rep) {
        // One run of each tool per repetition rather than all runs of one tool together, so that a
        // slow drift of the machine or disk falls on all three alike.
        for (const MoveTool& tool : tools)
            runFullMove(tool, source, moveSource, dest, nullptr);
        // back() is the sample that this repetition's run has just added; a tool that added none
        // would make this show the previous repetition's time, or read an empty vector in the
        // first.
        printRep(name, rep, reps,
                 {{"mv", row.mv.wall.back()}, {"core", row.core.wall.back()}, {"window", row.window.wall.back()}});
    }
    // Both folders go before the row is returned, while moveAcross still holds the image that dest
    // lies in.
    fs::remove_all(moveSource);
    fs::remove_all(dest);
    return row;
}

// The image stays sparse where nothing was written.
std::optional<CrossMoveRow> moveAcross(const fs::path& dir, const Trees& trees, int reps)
{
    std::string why;
    // Has to live until timeCrossMove returns, because the destination is below its root. The
    // return statement below finishes all runs before this pointer is destroyed.
    const std::unique_ptr<support::LoopImage> other = mountOtherFilesystem(dir, trees, why);
    if (!other) {
        std::printf("move into a second filesystem: skipped, %s\n", why.c_str());
        return std::nullopt;
    }
    std::printf("move into a second filesystem: ext4 in a %.0f MB image, mounted at %s\n",
                megabytes(other->imageBytes()), other->root().c_str());
    // Stdout is fully buffered when it goes to a file or a pipe; without the flush this line would
    // not show until well into the runs.
    std::fflush(stdout);
    const std::string name = "move " + std::to_string(trees.small.files) + " small";
    return timeCrossMove(name, trees.smallSource, dir / "move-src", other->root() / "move-dst", trees.small, reps);
}

void printCrossMove(const CrossMoveRow& row)
{
    std::printf("\nMove into a second filesystem: SRC on the --dir disk, DST on ext4 in a loop image there\n"
                "%-26s %-16s %9s %9s %9s %10s %12s %8s %10s\n", "case", "compared with", "base s", "core s",
                "window s", "core/base", "window/base", "core MB", "window MB");
    // Every ratio has mv's median below the line, so less than 1 means faster than mv: 2.0 s for
    // mv and 1.5 s for the core give 0.75.
    const double base = median(row.mv.wall);
    const double core = median(row.core.wall);
    const double window = median(row.window.wall);
    std::printf("%-26s %-16s %9.3f %9.3f %9.3f %10.2f %12.2f %8.1f %10.1f\n", row.name.c_str(), kMvBaseline.c_str(),
                base, core, window, core / base, window / base, maxOf(row.core.peakMb), maxOf(row.window.peakMb));
    std::printf("  s: median wall time, fork to reap; each run moves out of hard links to the\n"
                "  small tree and must leave no file behind; the core and the window picked %d\n"
                "  worker(s) for these folders.\n",
                row.workers);
}

// ---- a sparse file -------------------------------------------------------

struct SparseRow {
    std::string name, denseName;
    Samples core, cp, dense;
    // Allocated bytes, not file sizes: the sizes are equal for source and copy, and only the
    // blocks tell whether the holes were kept.
    std::int64_t sourceAllocated = 0;
    std::int64_t coreAllocated = 0, cpAllocated = 0;  // the most any run's copy took
};

std::string readRange(const fs::path& path, std::int64_t offset, std::int64_t length)
{
    std::string bytes(static_cast<std::size_t>(length), '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A single pread with no loop, so a short read counts as a failure. After a failed open, got
    // is -1 and errno is still the one open set.
    const ssize_t got = fd < 0 ? -1 : ::pread(fd, bytes.data(), bytes.size(), offset);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    // A read that ends early sets no errno, so it is reported as EIO; a length of -1 reports the
    // saved error.
    if (got != static_cast<ssize_t>(length))
        throw std::system_error(got < 0 ? error : EIO, std::generic_category(), "read " + path.native());
    return bytes;
}

// The copy has the source's size and data, and its allocated blocks are
// within a tenth of the source's: a copy that wrote the holes out fails here.
std::int64_t checkSparseCopy(const fs::path& source, const fs::path& copy, const DataRanges& ranges,
                             const std::string& who)
{
    // The size comes first, so that a truncated copy is named as such instead of showing up as a
    // wrong block count or a failed read further down.
    if (fs::file_size(copy) != fs::file_size(source))
        throw std::runtime_error(who + "'s sparse copy has " + std::to_string(fs::file_size(copy)) + " bytes, not " +
                                 std::to_string(fs::file_size(source)));
    const std::int64_t want = allocatedBytes(source);
    const std::int64_t got = allocatedBytes(copy);
    // The fixed 16 blocks, 64 KB, leave room for metadata where a tenth would be too little: a
    // source with 64 KB allocated would otherwise allow only 6553 bytes, less than two blocks.
    // With 64 MB allocated the limit is about 6.5 MB either way, far below the 960 MB that filling
    // the holes of a 1 GB file would add.
    if (std::llabs(got - want) > want / 10 + 16 * kBlockBytes)
        throw std::runtime_error(who + "'s sparse copy takes " + std::to_string(got) + " bytes on disk, its source " +
                                 std::to_string(want));
    // Only the data ranges are read, which keeps the check short on a large file; the holes are
    // judged by the allocation above.
    for (const auto& [offset, length] : ranges) {
        if (readRange(copy, offset, length) != readRange(source, offset, length))
            throw std::runtime_error(who + "'s sparse copy differs at " + std::to_string(offset));
    }
    return got;
}

// The core and cp -a + sync -f on the sparse file, the core on the dense
// one, in turn; one untimed round first. Every sparse copy is checked.
SparseRow timeSparse(const fs::path& dir, double scale, int reps)
{
    // Scaled, then cut to whole megabytes by the two shifts, with 1 MB as the least: a scale of
    // 0.01 gives 10737418 bytes, which become 10 MB.
    const std::int64_t size =
        std::max<std::int64_t>(1 << 20, std::llround(static_cast<double>(kSparseBytes) * scale) >> 20 << 20);
    // 8 MB of data in 1 GB, in whole blocks.
    const std::int64_t rangeBytes = std::max(kBlockBytes, size / 128 / kBlockBytes * kBlockBytes);
    const fs::path sparseSource = dir / "sparse-src";
    const fs::path denseSource = dir / "dense-src";
    const fs::path dest = dir / "dst";
    const fs::path sparseFile = sparseSource / "sparse.img";

    std::printf("building the sparse and the dense file ...\n");
    std::fflush(stdout);
    // The ranges are kept to compare the copies later. The sync after both builds writes their
    // dirty pages out first, so that this work does not land in the timed runs.
    const DataRanges ranges = makeSparseFile(sparseFile, size, kSparseRanges, rangeBytes, kSparseSeed);
    const TreeShape denseShape = makeLargeFileTree(denseSource, 1, size, kDenseSeed);
    ::sync();

    char name[64], denseName[64];
    std::snprintf(name, sizeof name, "sparse %.0f MB, %.3g MB data", megabytes(size),
                  megabytes(rangeBytes * kSparseRanges));
    std::snprintf(denseName, sizeof denseName, "dense %.0f MB", megabytes(size));
    // The source's allocation is read after the sync, since a filesystem may assign blocks only
    // when data is written out.
    SparseRow row{name, denseName, {}, {}, {}, allocatedBytes(sparseFile)};

    const std::string self = selfPath().native();
    const Steps core{{self, "run-core", "copy", sparseSource.native(), dest.native()}};
    // Only cp gets a sync -f behind it, so that its time also covers reaching the disk; the core's
    // copy is run as a single command.
    const Steps cp = thenSync({"cp", "-a", sparseSource.native(), dest.native()}, dest);
    const Steps dense{{self, "run-core", "copy", denseSource.native(), dest.native()}};
    // The checks run between the timed commands, not inside them, and the largest allocations are
    // kept over all rounds, the warm-up included. The dense copy comes last and is left in dest,
    // which the verification after the warm-up relies on.
    const auto runAll = [&](Samples& coreSamples, Samples& cpSamples, Samples& denseSamples) {
        freshFolder(dest, true);
        addCore(coreSamples, runInTurn(core));
        row.coreAllocated = std::max(row.coreAllocated, checkSparseCopy(sparseFile, dest / "sparse.img", ranges, "the core"));
        // Were DST there already, cp would put the copy in DST/sparse-src, and the check would not
        // find dest/sparse.img.
        freshFolder(dest, false);  // cp -a creates DST itself
        addBaseline(cpSamples, runInTurn(cp), "cp");
        row.cpAllocated = std::max(row.cpAllocated, checkSparseCopy(sparseFile, dest / "sparse.img", ranges, "cp"));
        freshFolder(dest, true);
        addCore(denseSamples, runInTurn(dense));
    };

    Samples warmUp[3];
    runAll(warmUp[0], warmUp[1], warmUp[2]);
    // Checks the dense copy that the round above left in dest; the timed rounds do not repeat this
    // for the dense file.
    verifyTree(dest, denseShape, "the core's dense copy");
    std::printf("  %s warm-up, untimed: core %.3f s  cp %.3f s  dense %.3f s\n", name, warmUp[0].wall[0],
                warmUp[1].wall[0], warmUp[2].wall[0]);
    for (int rep = 0; rep < reps; ++rep) {
        runAll(row.core, row.cp, row.dense);
        printRep(name, rep, reps,
                 {{"core", row.core.wall.back()}, {"cp", row.cp.wall.back()}, {"dense", row.dense.wall.back()}});
    }
    freshFolder(dest, false);
    fs::remove_all(sparseSource);
    fs::remove_all(denseSource);
    return row;
}

void printSparse(const SparseRow& row)
{
    std::printf("\nSparse file against a dense one of the same size, both copied by the core\n"
                "%-28s %9s %17s   %s\n", "case", "core s", (kCpBaseline + " s").c_str(),
                "allocated MB: source, core, cp");
    std::printf("%-28s %9.3f %17.3f   %.2f, %.2f, %.2f\n", row.name.c_str(), median(row.core.wall),
                median(row.cp.wall), megabytes(row.sourceAllocated), megabytes(row.coreAllocated),
                megabytes(row.cpAllocated));
    // The dense file has no cp run, hence the dash in that column.
    std::printf("%-28s %9.3f %17s\n", row.denseName.c_str(), median(row.dense.wall), "-");
    // If time followed the amount of data alone, 64 MB against 1024 MB would bring the last ratio
    // to about 0.06; 1 would mean that the holes save nothing.
    std::printf("  s: median wall time, fork to reap; allocated: st_blocks, the most of any run's\n"
                "  copy, each within a tenth of the source's and its data ranges the same.\n"
                "  sparse / dense, the core: %.3f\n",
                median(row.core.wall) / median(row.dense.wall));
}

// ---- carrying attributes -------------------------------------------------

struct AttributeRow {
    std::string name;
    // Decides whether the xattr counts are checked and whether the report holds the row to the
    // goal.
    FileXattr xattr;
    Samples on, off;
};

// The files below root that carry the benchmark's xattr.
std::int64_t filesWithXattr(const fs::path& root)
{
    std::int64_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // With a null buffer of size 0, lgetxattr returns the value's length, so an empty value
        // still counts as present. Any error, a missing attribute among them, counts as not
        // carrying it.
        if (entry.is_regular_file() && ::lgetxattr(entry.path().c_str(), kBenchXattr, nullptr, 0) >= 0)
            ++count;
    }
    return count;
}

// The core's copy with attributes on and off, in turn, one untimed round
// first. Where every file has an xattr, the copies on must carry it and
// those off must not.
AttributeRow timeAttributes(const std::string& name, FileXattr xattr, const fs::path& source, const fs::path& dest,
                            const TreeShape& shape, int reps)
{
    AttributeRow row{name, xattr, {}, {}};
    const std::string self = selfPath().native();
    const std::vector<std::string> on{self, "run-core", "copy", source.native(), dest.native()};
    // The on command has no option of its own and so measures the default; this one differs from
    // it by the switch alone.
    const std::vector<std::string> off{self, "run-core", "--attributes", "off", "copy", source.native(), dest.native()};
    // Does not fail on a tree built without xattrs, whatever it counts. For the other tree the
    // expected count is every file with attributes on and 0 with them off, so an off run that
    // still carried them is caught too.
    const auto checkXattrs = [&](std::int64_t expected, const char* who) {
        const std::int64_t found = filesWithXattr(dest);
        if (xattr == FileXattr::OneUser && found != expected)
            throw std::runtime_error(std::string(who) + " left " + std::to_string(found) + " files with " +
                                     kBenchXattr + ", expected " + std::to_string(expected));
    };

    // Both variants are verified in this round only; the timed rounds below just empty dest and
    // copy.
    Samples warmUp[2];
    freshFolder(dest, true);
    addCore(warmUp[0], runChild(on));
    verifyTree(dest, shape, "the core, attributes on");
    checkXattrs(shape.files, "the core, attributes on,");
    freshFolder(dest, true);
    addCore(warmUp[1], runChild(off));
    verifyTree(dest, shape, "the core, attributes off");
    checkXattrs(0, "the core, attributes off,");
    std::printf("  %s warm-up, untimed: on %.3f s  off %.3f s\n", name.c_str(), warmUp[0].wall[0], warmUp[1].wall[0]);

    for (int rep = 0; rep < reps; ++rep) {
        freshFolder(dest, true);
        addCore(row.on, runChild(on));
        freshFolder(dest, true);
        addCore(row.off, runChild(off));
        printRep(name, rep, reps, {{"on", row.on.wall.back()}, {"off", row.off.wall.back()}});
    }
    freshFolder(dest, false);
    return row;
}

// The small tree again, one xattr on every file; nothing where the
// filesystem at dir keeps no user xattrs.
std::optional<TreeShape> makeXattrTree(const fs::path& root, const Trees& trees)
{
    std::printf("building the small-file tree again, one xattr on every file ...\n");
    std::fflush(stdout);
    try {
        // File count, folders and seed are those of the small tree, so that the two attribute rows
        // differ in the xattrs and not in the tree.
        const TreeShape shape = makeSmallFileTree(root, static_cast<int>(trees.small.files), trees.smallFolders,
                                                  trees.smallSeed, FileXattr::OneUser);
        ::sync();
        return shape;
    } catch (const std::system_error& error) {
        // Only a filesystem without support for these xattrs turns into a skipped row. Other
        // failures, such as a full disk, end the benchmark.
        if (error.code() != std::errc::operation_not_supported)
            throw;
        std::printf("  skipped: %s\n", error.what());
        // The failure can come after folders or files were already made, so the partial tree is
        // removed.
        fs::remove_all(root);
        return std::nullopt;
    }
}

// A ratio of two medians, not a median of per-round ratios: 2.08 s on and 2.00 s off give 1.04.
double onOverOff(const AttributeRow& row) { return median(row.on.wall) / median(row.off.wall); }

void printAttributes(const std::vector<AttributeRow>& rows)
{
    std::printf("\nCarrying attributes: the core's copy keeping owners, xattrs, ACLs, holes and hard\n"
                "links (on, as every run does) against one without them (off)\n"
                "%-34s %9s %9s %7s %9s %9s\n", "case", "on s", "off s", "on/off", "on MB", "off MB");
    for (const AttributeRow& row : rows)
        std::printf("%-34s %9.3f %9.3f %7.3f %9.1f %9.1f\n", row.name.c_str(), median(row.on.wall),
                    median(row.off.wall), onOverOff(row), maxOf(row.on.peakMb), maxOf(row.off.peakMb));
    std::printf("  s: median wall time, fork to reap, the final flush included.\n  goals:\n");
    for (const AttributeRow& row : rows) {
        const double ratio = onOverOff(row);
        // The comparison is strict, so a ratio of exactly the goal does not meet it.
        if (row.xattr == FileXattr::None)
            std::printf("  %-34s on / off %.3f, under %.2f: %s\n", row.name.c_str(), ratio, kAttributeGoal,
                        verdict(ratio < kAttributeGoal));
        else
            std::printf("  %-34s on / off %.3f, no goal: every file has an xattr to carry\n", row.name.c_str(),
                        ratio);
    }
}

} // namespace

void runFidelity(const fs::path& dir, const Trees& trees, double scale, int smallReps, int largeReps)
{
    // Empty when no second filesystem could be mounted; the other parts still run, and only that
    // table is left out.
    const std::optional<CrossMoveRow> cross = moveAcross(dir, trees, largeReps);
    const SparseRow sparse = timeSparse(dir, scale, largeReps);

    std::vector<AttributeRow> attributes;
    attributes.push_back(
        timeAttributes(trees.smallName, FileXattr::None, trees.smallSource, dir / "dst", trees.small, smallReps));
    const fs::path xattrSource = dir / "xattr-src";
    // Without xattr support the report has a single attribute row. The tree is removed here
    // because timeAttributes clears only its destination.
    if (const std::optional<TreeShape> shape = makeXattrTree(xattrSource, trees)) {
        // No goal here, and each run's copy takes longer to remove than to make.
        attributes.push_back(timeAttributes(trees.smallName + ", 1 xattr each", FileXattr::OneUser, xattrSource,
                                            dir / "dst", *shape, largeReps));
        fs::remove_all(xattrSource);
    }

    if (cross)
        printCrossMove(*cross);
    printSparse(sparse);
    printAttributes(attributes);
}

} // namespace vantro::bench
