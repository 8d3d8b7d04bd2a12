// Five nightly snapshots of a large file with two names, as a package store
// holds them, against rsync -aAXH --link-dest: the room the whole set takes.

#include "bench_backup.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantro::bench {
namespace {

constexpr std::size_t kBlobBytes = std::size_t{200} << 20;
// At least 2, as medianOfLater drops the first night, and at most 9, as nightName adds a single
// digit to the month.
constexpr int kNights = 5;

std::string nightName(int night)
{
    return "2020010" + std::to_string(night);
}

// Bytes no filesystem can shrink, written once.
void writeBlob(const fs::path& path)
{
    std::mt19937_64 random(25);
    std::vector<std::uint64_t> chunk(1 << 17);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t written = 0; written < kBlobBytes; written += chunk.size() * sizeof chunk[0]) {
        std::generate(chunk.begin(), chunk.end(), random);
        out.write(reinterpret_cast<const char*>(chunk.data()),
                  static_cast<std::streamsize>(chunk.size() * sizeof chunk[0]));
    }
    // A stream stays failed after a bad write, so this one check also covers the writes in the
    // loop.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.native());
}

// SRC: store/blob and project/blob, one file, and a note that changes each night.
fs::path makeSource(const fs::path& work)
{
    const fs::path source = work / "src";
    fs::create_directories(source / "store");
    fs::create_directories(source / "project");
    writeBlob(source / "store" / "blob");
    // A tool that copied each name by itself would store the blob twice, about 400 MiB on the
    // first night, and checkNight would refuse its snapshot.
    fs::create_hard_link(source / "store" / "blob", source / "project" / "blob");
    return source;
}

void changeNote(const fs::path& source, int night)
{
    // The text is 8 bytes on each night, so the size alone does not show a tool that the note
    // changed.
    std::ofstream(source / "notes.txt", std::ios::trunc) << "night " << night << "\n";
}

double kilobytesOf(const fs::path& folder)
{
    // du counts a file with several names once per call, so it has to look at all the nights
    // together for files shared between them to count once.
    const ChildResult result = runChild({"du", "-s", "-k", folder.native()});
    if (result.exitCode() != 0)
        throw std::runtime_error("du failed on " + folder.native());
    // stod reads the leading number and ignores the tab and the path that follow it.
    return std::stod(result.out);
}

struct NightlyTool {
    std::string name;
    fs::path out;
    // One entry per night, night 1 first; newKb is the growth that night, in KB.
    std::vector<double> seconds{}, newKb{};
    double allKb = 0;
};

// One night of vantro: a dated folder linked to the night before, then
// given the night's name, so that the next night links to it.
double vantroNight(const NightlyTool& tool, const fs::path& source, int night)
{
    std::vector<std::string> argv = commandLineArgv(source, tool.out);
    argv.insert(argv.end(), {"--dated", "day", "--link-previous"});
    ChildSetup setup = shellSetup();
    setup.unset = support::kDisplayVariables;
    const ChildResult result = runChild(argv, setup);
    if (result.exitCode() != 0)
        throw std::runtime_error("vantro failed: " + result.err);
    // The folder just made is the one that does not yet have a night's name; hidden entries are
    // left alone. Renaming keeps the files themselves, so links between nights stay. An entry that
    // the iterator meets again under its new name is skipped by the same test.
    for (const auto& entry : fs::directory_iterator(tool.out))
        if (!entry.path().filename().native().starts_with("2020") && !entry.path().filename().native().starts_with("."))
            fs::rename(entry.path(), tool.out / nightName(night));
    return result.wallSeconds;
}

double rsyncNight(const NightlyTool& tool, const fs::path& source, int night)
{
    const fs::path into = tool.out / nightName(night);
    std::vector<std::string> argv = {"rsync", "-aAXH"};
    // Night 1 has nothing to link to and is a full copy. rsync takes a relative --link-dest from
    // the destination folder, so the work folder should be given as an absolute path.
    if (night > 1)
        argv.push_back("--link-dest=" + (tool.out / nightName(night - 1)).native());
    // The slash after the source makes rsync copy what is in it, not the folder itself, so store
    // and project lie directly in the night's folder, where checkNight looks.
    argv.insert(argv.end(), {source.native() + "/", into.native() + "/"});
    const ChildResult result = runInTurn(thenSync(argv, tool.out));
    if (result.exitCode() != 0)
        throw std::runtime_error("rsync failed: " + result.err);
    return result.wallSeconds;
}

// The names of one file in the night's snapshot are one file there.
void checkNight(const NightlyTool& tool, int night)
{
    const fs::path folder = tool.out / nightName(night);
    // equivalent compares device and inode, not bytes, and throws when neither name exists.
    if (!fs::equivalent(folder / "store" / "blob", folder / "project" / "blob"))
        throw std::runtime_error(tool.name + ": the two names are two files in " + folder.native());
}

void runNights(NightlyTool& tool, const fs::path& source, bool isVantro)
{
    freshFolder(tool.out, true);
    // Starting at 0 makes the first night's growth the whole snapshot, including the folder
    // itself.
    double before = 0;
    for (int night = 1; night <= kNights; ++night) {
        // The note is changed and everything flushed before the tool starts, so writing back older
        // data does not fall into its time.
        changeNote(source, night);
        ::sync();
        tool.seconds.push_back(isVantro ? vantroNight(tool, source, night) : rsyncNight(tool, source, night));
        checkNight(tool, night);
        const double now = kilobytesOf(tool.out);
        // With du at 204900 KB after one night and 204930 after the next, the second adds 30.
        tool.newKb.push_back(now - before);
        before = now;
    }
    tool.allKb = before;
}

double medianOfLater(std::vector<double> values)
{
    // The first night is the full copy and would distort the figure. The vector is a copy, so the
    // tool's own list keeps it.
    values.erase(values.begin());
    std::sort(values.begin(), values.end());
    // Five nights leave four values, and index 2 is the upper of the middle two: 1, 2, 3, 4 gives
    // 3.
    return values[values.size() / 2];
}

void printNights(const std::vector<NightlyTool>& tools)
{
    std::printf("\nBackup: %d nightly snapshots of a %zu MiB file with two names (and a note changed each night)\n"
                "%-28s %9s %12s %14s %11s\n",
                kNights, kBlobBytes >> 20, "tool", "first s", "later s", "later new MB", "all MB (du)");
    for (const NightlyTool& tool : tools)
        std::printf("%-28s %9.3f %12.3f %14.1f %11.1f\n", tool.name.c_str(), tool.seconds.front(),
                    medianOfLater(tool.seconds), medianOfLater(tool.newKb) / 1024, tool.allKb / 1024);
    std::printf("  vantro --in SRC --out OUT --quiet --dated day --link-previous, its folder then named\n"
                "  2020010N, against rsync -aAXH [--link-dest=OUT/2020010(N-1)] SRC/ OUT/2020010N/ + sync -f;\n"
                "  SRC/store/blob and SRC/project/blob are one file of random bytes. later: nights 2 to %d,\n"
                "  their median; new MB: what du -s -k OUT grew by that night; all MB: du -s -k OUT at the end.\n",
                kNights);
}

} // namespace

void runTwoNameSnapshots(const fs::path& work)
{
    const fs::path source = makeSource(work);
    std::vector<NightlyTool> tools = {{"vantro --link-previous", work / "vantro-nights"},
                                      {"rsync -aAXH --link-dest", work / "rsync-nights"}};
    // The index decides which command is run, so vantro has to stay first in the list. Each tool
    // goes through all its nights on the same source, and the note starts again at night 1 for the
    // second.
    for (std::size_t i = 0; i < tools.size(); ++i)
        runNights(tools[i], source, i == 0);
    printNights(tools);
    for (const NightlyTool& tool : tools)
        fs::remove_all(tool.out);
    fs::remove_all(source);
}

} // namespace vantro::bench
