#include "bench_floor.h"

#include "bench_machine.h"
#include "worker_count.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vantro::bench {

namespace {

constexpr int kReps = 3;
constexpr int kParts = 8;
constexpr int kUnitsPerPart = 16;  // at least that many pieces a part, so that the parts end close together
constexpr int kFlatFiles = 100000;
constexpr std::uint64_t kFlatSeed = 0x5EED0008;
constexpr int kEmptyFiles = 1000000;
constexpr int kEmptyFilesPerFolder = 1000;
constexpr double kFloorGoal = 1.10;  // vantro at most this many times the floor
const std::string kFloorBaseline = "8 x cp -a + sync -f";

// The floor: eight cp -a --parents at once, each over its list of names
// below SRC. cp --parents fails on a folder that another cp makes at the
// same moment, so the folders split between cps are made first; rsync gives
// them their attributes once the cps are done, as cp -a gives a folder its
// own after its entries: a set-group-ID bit or a default ACL set earlier
// would pass to the entries made inside.
const char kFloorScript[] = R"(src=$1 dst=$2 folders=$3
shift 3
(cd "$dst" && xargs -r -0 -a "$folders" mkdir --) || exit 1
cd "$src" || exit 1
pids=
for part in "$@"; do
    xargs -r -0 -a "$part" cp -a --parents -t "$dst" -- &
    pids="$pids $!"
done
failed=0
for pid in $pids; do
    wait "$pid" || failed=1
done
[ $failed = 0 ] || exit 1
[ ! -s "$folders" ] || rsync -aAX -0 --files-from="$folders" ./ "$dst/"
)";

// One tool of a row, its timed runs and the disk's write requests in each.
struct FloorTool {
    std::string name;
    Steps steps;
    ChildSetup setup = shellSetup();
    bool wantsDest = true;  // cp -a creates DST itself
    Samples samples;
    std::vector<double> writes;
    std::vector<std::string> differences{};  // what its warm-up copy did not keep of SRC's attributes
};

// One tree against the three tools: vantro, cp, the floor.
struct FloorRow {
    std::string name;
    TreeShape shape;
    bool perFileWrites = false;  // the small-file trees, where a file's requests tell
    std::vector<FloorTool> tools;
    std::string failed;
};

// What the runs of one tree share.
struct FloorCase {
    fs::path dir;  // the benchmark's folder, whose disk the requests are counted on
    fs::path source, dest;
    TreeShape shape;
};

// ---- the floor's parts ---------------------------------------------------

// A name below SRC and what copying it whole costs.
struct Node {
    fs::path name;  // relative to SRC
    bool isFolder = false;
    bool linked = false;  // a file with more than one name, or a folder that holds one
    std::pair<dev_t, ino_t> inode{};
    std::int64_t files = 0, bytes = 0;  // anything but a folder counts as a file
    std::vector<Node> children;         // a folder's, by name
};

Node measureNode(const fs::path& source, const fs::path& name)
{
    const fs::path path = name.empty() ? source : source / name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "lstat " + path.native());
    Node node;
    node.name = name;
    node.isFolder = S_ISDIR(st.st_mode);
    if (!node.isFolder) {
        node.files = 1;
        node.bytes = S_ISREG(st.st_mode) ? st.st_size : 0;
        node.linked = S_ISREG(st.st_mode) && st.st_nlink > 1;
        node.inode = {st.st_dev, st.st_ino};
        return node;
    }
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(path))
        names.push_back(name / entry.path().filename());
    std::sort(names.begin(), names.end());
    for (const fs::path& childName : names) {
        Node child = measureNode(source, childName);
        node.files += child.files;
        node.bytes += child.bytes;
        node.linked = node.linked || child.linked;
        node.children.push_back(std::move(child));
    }
    return node;
}

// Its share of the tree's files plus its share of the tree's bytes, so that
// parts of equal weight hold about as many files and bytes as each other.
double weightOf(const Node& node, const Node& root)
{
    return static_cast<double>(node.files) / static_cast<double>(std::max<std::int64_t>(1, root.files)) +
           static_cast<double>(node.bytes) / static_cast<double>(std::max<std::int64_t>(1, root.bytes));
}

// The folders split between cps, and the names handed out whole.
struct Split {
    std::vector<fs::path> folders;
    std::vector<const Node*> units;
};

// A folder goes whole to one cp unless it weighs more than limit, or holds
// a file with several names, all of which one cp must copy to keep them linked.
void splitFolder(const Node& folder, const Node& root, double limit, Split& split)
{
    for (const Node& child : folder.children) {
        if (child.isFolder && (child.linked || weightOf(child, root) > limit)) {
            split.folders.push_back(child.name);
            splitFolder(child, root, limit, split);
        } else {
            split.units.push_back(&child);
        }
    }
}

void writeNames(std::ofstream& list, const fs::path& name) { list << name.native() << '\0'; }

// The lists the floor's script takes: the split folders, then one list per
// cp. The names go out in order, each cp taking the next eighth of the
// tree's weight, so that each works in folders of its own.
std::vector<fs::path> writeLists(const fs::path& source, const fs::path& listFolder)
{
    const Node root = measureNode(source, {});
    const double share = std::max(weightOf(root, root), 1e-9) / kParts;
    Split split;
    splitFolder(root, root, share / kUnitsPerPart, split);

    fs::create_directories(listFolder);
    std::vector<fs::path> paths{listFolder / "folders"};
    std::ofstream folders(paths[0], std::ios::binary);
    for (const fs::path& folder : split.folders)
        writeNames(folders, folder);
    std::vector<std::ofstream> parts;
    for (int part = 0; part < kParts; ++part) {
        paths.push_back(listFolder / ("part-" + std::to_string(part)));
        parts.emplace_back(paths.back(), std::ios::binary);
    }
    std::map<std::pair<dev_t, ino_t>, int> partOfLinkedFile;
    double before = 0;
    for (const Node* unit : split.units) {
        const double weight = weightOf(*unit, root);
        int part = std::min(kParts - 1, static_cast<int>((before + weight / 2) / share));
        before += weight;
        if (unit->linked)
            part = partOfLinkedFile.emplace(unit->inode, part).first->second;
        writeNames(parts[static_cast<std::size_t>(part)], unit->name);
    }
    folders.close();
    for (std::ofstream& part : parts)
        part.close();
    if (!folders || std::any_of(parts.begin(), parts.end(), [](const std::ofstream& part) { return !part; }))
        throw std::runtime_error("cannot write the floor's lists in " + listFolder.native());
    return paths;
}

FloorTool vantroTool(const FloorCase& c)
{
    FloorTool tool{"vantro", {commandLineArgv(c.source, c.dest)}, shellSetup(), true, {}, {}};
    tool.setup.unset = support::kDisplayVariables;
    return tool;
}

FloorTool cpTool(const FloorCase& c)
{
    return {"cp", thenSync({"cp", "-a", c.source.native(), c.dest.native()}, c.dest), shellSetup(), false, {}, {}};
}

// lists: the split folders' list, then the cps'.
FloorTool floorTool(const FloorCase& c, const std::vector<fs::path>& lists)
{
    std::vector<std::string> argv{"sh", "-c", kFloorScript, "floor", c.source.native(), c.dest.native()};
    for (const fs::path& list : lists)
        argv.push_back(list.native());
    return {"floor", thenSync(std::move(argv), c.dest), shellSetup(), true, {}, {}};
}

// One run into a fresh DST, checked; a timed one is kept with the write
// requests the disk completed meanwhile. Returns its wall time.
double runOnce(FloorTool& tool, const FloorCase& c, bool timed)
{
    freshFolder(c.dest, tool.wantsDest);
    const std::int64_t before = deviceWrites(c.dir).writes;
    const ChildResult result = runInTurn(tool.steps, tool.setup);
    const std::int64_t after = deviceWrites(c.dir).writes;
    Samples untimed;
    addBaseline(timed ? tool.samples : untimed, result, tool.name);
    if (timed)
        tool.writes.push_back(static_cast<double>(after - before));
    verifyTree(c.dest, c.shape, tool.name);
    return result.wallSeconds;
}

void printAttributeCheck(const std::vector<FloorTool>& tools)
{
    std::printf("  attributes of the warm-up copies:");
    for (const FloorTool& tool : tools) {
        if (tool.differences.empty())
            std::printf("  %s as SRC's", tool.name.c_str());
        else
            std::printf("  %s %zu entries differ (%s)", tool.name.c_str(), tool.differences.size(),
                        tool.differences.front().c_str());
    }
    std::printf("\n");
}

// One untimed round of every tool, each copy checked for its attributes,
// then reps rounds with the tools' order reversed every other round, as the
// desktop rows run theirs.
void timeInTurn(const std::string& label, std::vector<FloorTool>& tools, const FloorCase& c, int reps)
{
    std::printf("%s:\n  warm-up, untimed:", label.c_str());
    std::fflush(stdout);
    for (FloorTool& tool : tools) {
        std::printf("  %s %.3f s", tool.name.c_str(), runOnce(tool, c, false));
        std::fflush(stdout);
        tool.differences = attributeDifferences(c.source, c.dest);
    }
    std::printf("\n");
    printAttributeCheck(tools);

    for (int rep = 0; rep < reps; ++rep) {
        std::vector<std::pair<std::string, double>> times;
        for (std::size_t i = 0; i < tools.size(); ++i) {
            FloorTool& tool = tools[rep % 2 ? tools.size() - 1 - i : i];
            times.emplace_back(tool.name, runOnce(tool, c, true));
        }
        printRep(label, rep, reps, times);
    }
    fs::remove_all(c.dest);
}

FloorRow timeRow(const std::string& name, const fs::path& dir, const fs::path& source, const TreeShape& shape,
                 bool perFileWrites, int reps)
{
    const FloorCase c{dir, source, dir / "dst", shape};
    const fs::path listFolder = dir / "floor-parts";
    const std::vector<fs::path> lists = writeLists(source, listFolder);
    FloorRow row{name, shape, perFileWrites, {vantroTool(c), cpTool(c), floorTool(c, lists)}, {}};
    timeInTurn(name, row.tools, c, reps);
    fs::remove_all(listFolder);
    return row;
}

// A row that failed is reported as such, and the rows after it still run.
template <typename TimeRow>
FloorRow guarded(const std::string& name, TimeRow timeRow)
{
    try {
        return timeRow();
    } catch (const std::exception& error) {
        stopIfInterrupted();
        std::printf("  %s failed: %s\n", name.c_str(), error.what());
        FloorRow row;
        row.name = name;
        row.failed = error.what();
        return row;
    }
}

FloorRow copyRealTree(const fs::path& dir, int reps)
{
    const Snapshot snapshot = snapshotOf(kRealTree, dir / "floor-real-src");
    FloorRow row = timeRow("copy " + kRealTree.native(), dir, snapshot.root, snapshot.shape, false, reps);
    fs::remove_all(snapshot.root);
    return row;
}

FloorRow copyFlatFolder(const std::string& name, const fs::path& dir, int files, int reps)
{
    std::printf("building %d small files in one folder ...\n", files);
    std::fflush(stdout);
    const fs::path source = dir / "flat-src";
    const TreeShape shape = makeSmallFileTree(source, files, 0, kFlatSeed);
    ::sync();
    FloorRow row = timeRow(name, dir, source, shape, true, reps);
    fs::remove_all(source);
    return row;
}

// Empty files cost only names and inodes: the row where the flushes and the
// naming of a batch show most.
FloorRow copyEmptyFiles(const std::string& name, const fs::path& dir, int files, int reps)
{
    std::printf("building %d empty files, %d a folder ...\n", files, kEmptyFilesPerFolder);
    std::fflush(stdout);
    const fs::path source = dir / "empty-src";
    const TreeShape shape = makeEmptyFileTree(source, files, kEmptyFilesPerFolder);
    ::sync();
    FloorRow row = timeRow(name, dir, source, shape, true, reps);
    fs::remove_all(source);
    return row;
}

// ---- report --------------------------------------------------------------

void printRatio(const FloorRow& row, const FloorTool& base, const std::string& baseline, double goal)
{
    const FloorTool& vantro = row.tools[0];
    const double ratio = median(vantro.samples.wall) / median(base.samples.wall);
    char goalText[32] = "-";
    if (!std::isnan(goal))
        std::snprintf(goalText, sizeof goalText, "<= %.2f x", goal);
    std::printf("%-32s %-20s %8.3f %9.3f %6.2f x %-10s %-7s %9.1f\n", row.name.c_str(), baseline.c_str(),
                median(base.samples.wall), median(vantro.samples.wall), ratio, goalText,
                std::isnan(goal) ? "-" : verdict(ratio <= goal), maxOf(vantro.samples.peakMb));
}

void printTimes(const std::vector<FloorRow>& rows, const fs::path& dir)
{
    std::printf("\nFloor: vantro as a user runs it against cp -a and against the parallel floor,\n"
                "eight cp -a at once over disjoint parts of the tree; each followed by sync -f DST\n"
                "  %d cores usable; the automatic worker count for %s: %d\n",
                cpuCount(), dir.c_str(), workerCount());
    std::printf("%-32s %-20s %8s %9s %8s %-10s %-7s %9s\n", "case", "compared with", "base s", "vantro s", "ratio",
                "goal", "verdict", "vantro MB");
    for (const FloorRow& row : rows) {
        if (!row.failed.empty()) {
            std::printf("%-32s FAILED: %s\n", row.name.c_str(), row.failed.c_str());
            continue;
        }
        printRatio(row, row.tools[1], kCpBaseline, NAN);
        printRatio(row, row.tools[2], kFloorBaseline, kFloorGoal);
        for (const FloorTool& tool : row.tools) {
            if (!tool.differences.empty())
                std::printf("    %s's copy differs from SRC in %zu entries, e.g. %s\n", tool.name.c_str(),
                            tool.differences.size(), tool.differences.front().c_str());
        }
    }
    std::printf("  s: median wall time over the reps, fork to reap; ratio: vantro / base; goal:\n"
                "  vantro at most %.1f x the floor. vantro: the command line, vantro --in SRC --out DST\n"
                "  --quiet, no display, every choice its own (workers, flushes). The floor: the\n"
                "  names below SRC in order, cut into eight parts of about equal files and bytes\n"
                "  (whole folders where they are small enough; listed beforehand, untimed); the\n"
                "  folders split between parts made with mkdir, eight cp -a --parents at once, one\n"
                "  per part, rsync -aAX giving the split folders their attributes, then sync -f DST.\n"
                "  Each tool's warm-up copy is compared with SRC by rsync -aAXHn: modes, times,\n"
                "  owners, ACLs, xattrs and hard links. MB: highest max RSS of vantro's runs.\n",
                kFloorGoal);
}

void printWrites(const std::vector<FloorRow>& rows, const fs::path& dir)
{
    const std::string device = deviceWrites(dir).device;
    if (device.empty()) {
        std::printf("\nWrite requests per file: not counted, %s is on no block device\n", dir.c_str());
        return;
    }
    std::printf("\nWrite requests per file: writes completed on %s (/proc/diskstats) from just before\n"
                "each run to just after it, median over the reps / files\n"
                "%-32s %8s %9s %16s %20s\n",
                device.c_str(), "case", "files", "vantro", kCpBaseline.c_str(), kFloorBaseline.c_str());
    for (const FloorRow& row : rows) {
        if (!row.perFileWrites || !row.failed.empty())
            continue;
        const double files = static_cast<double>(row.shape.files);
        std::printf("%-32s %8lld %9.3f %16.3f %20.3f\n", row.name.c_str(), static_cast<long long>(row.shape.files),
                    median(row.tools[0].writes) / files, median(row.tools[1].writes) / files,
                    median(row.tools[2].writes) / files);
    }
    std::printf("  the removal of the previous copy is flushed before each run starts; whatever else\n"
                "  writes to %s meanwhile counts too.\n", device.c_str());
}

} // namespace

void runFloor(const fs::path& dir, const Trees& trees, const FloorOptions& options)
{
    const int reps = options.reps > 0 ? options.reps : kReps;
    std::vector<FloorRow> rows;
    rows.push_back(guarded(trees.smallName, [&] {
        return timeRow(trees.smallName, dir, trees.smallSource, trees.small, true, reps);
    }));
    rows.push_back(guarded("copy " + kRealTree.native(), [&] { return copyRealTree(dir, reps); }));
    const int flatFiles = scaled(kFlatFiles, options.scale);
    const std::string flatName = "copy " + std::to_string(flatFiles) + " small, one folder";
    rows.push_back(guarded(flatName, [&] { return copyFlatFolder(flatName, dir, flatFiles, reps); }));
    const int emptyFiles = options.emptyFiles >= 0 ? options.emptyFiles : scaled(kEmptyFiles, options.scale);
    if (emptyFiles > 0) {
        const std::string emptyName = "copy " + std::to_string(emptyFiles) + " empty";
        rows.push_back(guarded(emptyName, [&] { return copyEmptyFiles(emptyName, dir, emptyFiles, reps); }));
    }
    rows.push_back(guarded(trees.largeName, [&] {
        return timeRow(trees.largeName, dir, trees.largeSource, trees.large, false, reps);
    }));
    printTimes(rows, dir);
    printWrites(rows, dir);
    std::fflush(stdout);
}

} // namespace vantro::bench
