/*
 * Turns argv into one Options value, or ends the process with the help text. Arguments are read
 * strictly in pairs, an option name and its value; numbers and the folder are stored as they come,
 * while --only and --cores go through helpers of their own. The range checks wait until the whole
 * line has been read. A caller therefore gets back only options that passed them, since usage does
 * not return.
 */
#include "bench_options.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vantro::bench {

namespace {

// The callers rely on this not returning: they call it as a bare statement and carry on below as
// if the bad case were gone.
[[noreturn]] void usage()
{
    // The text is itself the format string, with no arguments after it, so a percent sign added
    // here has to be written twice. The defaults it quotes are plain text and have to be kept in
    // step with the code by hand.
    std::fprintf(stderr, "usage: vantro_bench [--scale F] [--reps N] [--dir D]\n"
                         "                    [--only desktop|stops|floor|backup|matrix|classic|fidelity|shares]\n"
                         "                    [--cores L] [--huge-bytes N] [--stops N] [--empty-files N]\n"
                         "  --scale F  tree sizes times F (0.01 is a quick run), default 1\n"
                         "  --reps N   timed runs per tool and case, default 3 in the matrix;\n"
                         "             in the desktop rows 5 for the small tree, 3 for the\n"
                         "             others; in the floor rows 3; in the backup rows 5; in\n"
                         "             the classic runs 5 (large files 3); in the fidelity runs\n"
                         "             5 for the attributes on the plain small tree, 3 for the\n"
                         "             others\n"
                         "  --dir D    where the trees go, default next to this binary\n"
                         "  --only P   desktop: only the headline rows, the window on xcb with its\n"
                         "             own worker count against cp -a and mv, the accessibility\n"
                         "             bridge on and off, and the stops; stops: only how long a\n"
                         "             stop takes to end a run, the command line by SIGINT and\n"
                         "             SIGTERM, the window by Space and a close request, among\n"
                         "             the small files and inside the large file for the stops\n"
                         "             (goal at most 0.5 s); floor: only the command\n"
                         "             line against cp -a and against eight cp -a at once (goal\n"
                         "             at most 1.1 x those) on four trees, with the disk's write\n"
                         "             requests per file; backup: only a second dated backup with\n"
                         "             --link-previous against rsync --link-dest, five nightly\n"
                         "             snapshots against rsync -aAXH --link-dest, and a re-run\n"
                         "             with nothing to do against rsync -a (goal at most 1.0 x)\n"
                         "             and cp -a -n; matrix: only the window against cp -a\n"
                         "             and rsync -a on 1, 2, 4 and 8 CPUs; classic: only the core\n"
                         "             against cp and mv; fidelity: only the move into a second\n"
                         "             filesystem, the sparse file and the attributes' cost;\n"
                         "             shares: only the copy to sshfs of a private sshd at\n"
                         "             round trips of 0, 10 and 40 ms against cp -a, rsync -a,\n"
                         "             eight cp -a and rsync over ssh, and a stop there; all\n"
                         "             by default, the desktop rows first, the stop latency, the\n"
                         "             floor rows and the backup rows next\n"
                         "  --cores L  the matrix's CPU counts, e.g. 2,8; default 1,2,4,8\n"
                         "  --huge-bytes N  the size of the large file the stops are timed in;\n"
                         "             default 1.5 x the dirty page limit, not scaled\n"
                         "  --stops N  stops per tree and way in the stop latency rows; default\n"
                         "             --reps where given, otherwise 10; stops per round trip\n"
                         "             in the share rows, default 5\n"
                         "  --empty-files N  the floor's tree of empty files, 1,000 a folder;\n"
                         "             default 1,000,000 x --scale, 0 leaves the row out\n");
    std::exit(2);
}

// "2,8": counts of at least one, or nothing when the list is malformed.
std::vector<int> parseCounts(const char* text)
{
    std::vector<int> counts;
    // For "2,8" the first pass reads 2 and stops at the comma, at moves on to the 8, and the
    // second pass ends on the terminator and returns {2, 8}.
    for (const char* at = text;;) {
        char* end = nullptr;
        const long count = std::strtol(at, &end, 10);
        // end == at means that strtol found no number, as for an empty text or behind the comma in
        // "2,". A number too large for a long comes back as the type's limit and is refused by the
        // range, which also keeps the cast to int lossless.
        if (end == at || count < 1 || count > CPU_SETSIZE)
            return {};
        counts.push_back(static_cast<int>(count));
        if (*end == '\0')
            return counts;
        if (*end != ',')
            return {};
        at = end + 1;
    }
}

// Assigns all eight flags anew, so a second --only replaces the first instead of adding to it. A
// new group needs a line here and a place in the test below.
void keepOnly(Options& options, const char* part)
{
    options.desktop = std::strcmp(part, "desktop") == 0;
    options.stops = std::strcmp(part, "stops") == 0;
    options.floor = std::strcmp(part, "floor") == 0;
    options.backup = std::strcmp(part, "backup") == 0;
    options.matrix = std::strcmp(part, "matrix") == 0;
    options.classic = std::strcmp(part, "classic") == 0;
    options.fidelity = std::strcmp(part, "fidelity") == 0;
    options.shares = std::strcmp(part, "shares") == 0;
    // With no flag set, part matched none of the names.
    if (!options.desktop && !options.stops && !options.floor && !options.backup && !options.matrix && !options.classic &&
        !options.fidelity && !options.shares)
        usage();
}

} // namespace

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A last argument without a value ends here whatever it is, so a lone --help prints the
        // text too.
        if (i + 1 >= argc)
            usage();
        // Steps onto the value; the loop's own increment then steps past it. The value may look
        // like an option itself: behind --dir, the word --reps is taken as the folder.
        const char* value = argv[++i];
        if (arg == "--scale")
            options.scale = std::atof(value);
        else if (arg == "--reps")
            options.reps = std::atoi(value);
        else if (arg == "--dir")
            options.dir = value;
        else if (arg == "--only")
            keepOnly(options, value);
        else if (arg == "--cores")
            options.cores = parseCounts(value);
        else if (arg == "--huge-bytes")
            options.hugeBytes = std::atoll(value);
        else if (arg == "--empty-files")
            options.emptyFiles = std::atoi(value);
        else if (arg == "--stops")
            options.stopCount = std::atoi(value);
        else
            usage();
    }
    // The negated comparison refuses NaN as well as zero, which is what atof makes of text that is
    // no number. An empty cores is parseCounts reporting a malformed list. Zero passes for reps,
    // hugeBytes and stopCount, and -1 for emptyFiles, because these select the defaults.
    if (!(options.scale > 0) || options.reps < 0 || options.cores.empty() || options.hugeBytes < 0 ||
        options.stopCount < 0 || options.emptyFiles < -1)
        usage();
    return options;
}

} // namespace vantro::bench
