#include "command_line_plan.h"

#include "dated_folder.h"
#include "dated_snapshots.h"
#include "failure_log.h"
#include "file_replace.h"
#include "path_text.h"
#include "profile_numbers.h"
#include "settings_file.h"
#include "terminal_text.h"

#include <QFile>
#include <QString>

#include <optional>
#include <system_error>

#include <unistd.h>

namespace vantro::cli {
namespace {

namespace fs = std::filesystem;

std::string bytesOf(const QString& text)
{
    return QFile::encodeName(text).toStdString();
}

std::string settingsProblemText(int problem)
{
    if (problem == settings::kNotARegularFile)
        return "通常のファイルではありません";
    return japaneseReason(std::error_code(problem, std::system_category()));
}

// The pair and the mode stored for the tab FolderN. The file is only read.
bool readProfile(int number, RunPlan& plan, std::string& error)
{
    const QString section = QString("Folder%1").arg(number);
    const QString in = Module1::getIni(section, "IN");
    const QString out = Module1::getIni(section, "OUT");
    if (in.isEmpty() && out.isEmpty()) {
        const QString path = settings::settingsPath();
        const int problem = settings::settingsReadProblem();
        error = problem != 0 ? "設定ファイルを読めません (" + settingsProblemText(problem) + ")。"
                             : "設定ファイルにタブ " + section.toStdString() + " のINフォルダとOUTフォルダがありません。";
        if (!path.isEmpty())
            error += "\n設定ファイル: " + printable(bytesOf(path));
        return false;
    }
    plan.in = withoutTrailingSeparator(bytesOf(in));
    plan.outGiven = withoutTrailingSeparator(bytesOf(out));
    plan.mode = static_cast<TransferMode>(modeFromText(Module1::getIni(section, "MODE")));
    return true;
}

// A mirror keeps OUT as IN is: that is a copy's, not a move's, and a copy of
// the folders alone has no files to keep.
bool mirrorFitsMode(const CommandLineOptions& options, TransferMode mode, std::string& error)
{
    if (options.deleteExtraneous && mode != MODE_COPY)
        error = "--delete はコピー (--mode copy) でのみ使えます。";
    else if (options.existing == ExistingPolicy::Changed && mode == MODE_MOVE)
        error = "--existing changed は移動 (--mode move) では使えません。";
    return error.empty();
}

// What a run left in a hidden folder is the program's own work, not what
// the user's OUT held: nothing to ask about or to leave as it is, and what
// changed in IN since is taken again. A dated run that finds its folder of
// the same day there already brings it up to date.
ExistingPolicy policyOf(const CommandLineOptions& options, const Destination& destination, TransferMode mode)
{
    if (destination.takesUp && options.existing != ExistingPolicy::All)
        return mode == MODE_COPY ? ExistingPolicy::Changed : ExistingPolicy::Newer;
    if (destination.takesUp)
        return ExistingPolicy::All;
    if (options.existing)
        return *options.existing;
    if (options.dated != DatedName::None && mode == MODE_COPY)
        return ExistingPolicy::Changed;
    return ::isatty(STDIN_FILENO) ? ExistingPolicy::Ask : ExistingPolicy::Skip;
}

const char* modeWord(TransferMode mode)
{
    switch (mode) {
    case MODE_COPY: return "copy";
    case MODE_MOVE: return "move";
    case MODE_FOLDERS_ONLY: return "folders";
    }
    return "";
}

} // namespace

bool planRun(const CommandLineOptions& options, RunPlan& plan, std::string& error)
{
    if (options.profile != 0) {
        if (!readProfile(options.profile, plan, error))
            return false;
    } else {
        plan.in = withoutTrailingSeparator(options.in);
        plan.outGiven = withoutTrailingSeparator(options.out);
    }
    if (options.mode)
        plan.mode = *options.mode;
    if (!mirrorFitsMode(options, plan.mode, error))
        return false;
    plan.out = plan.outGiven;
    if (options.dated != DatedName::None) {
        plan.datedName = bytesOf(datedFolderName(now(), options.dated == DatedName::Second));
        plan.out /= plan.datedName;
    }
    return true;
}

// The options of the run a command line asks for.
RunOptions runOptionsOf(const RunPlan& plan, const CommandLineOptions& options, const Destination& destination)
{
    RunOptions runOptions;
    runOptions.mode = plan.mode;
    runOptions.existing = policyOf(options, destination, plan.mode);
    runOptions.removeExtraneous = options.deleteExtraneous;
    runOptions.verifyCopies = options.verify;
    runOptions.excluded = options.excluded;
    runOptions.ownFile = options.logFile;
    if (options.linkPrevious) {
        if (const std::optional<std::string> previous = previousSnapshot(plan.outGiven, plan.datedName))
            runOptions.linkFrom = plan.outGiven / *previous;
    }
    return runOptions;
}

// The log's first line of a run: what was asked, as given.
std::string startLine(const RunPlan& plan, const std::vector<std::string>& args)
{
    std::string line = "開始 IN=" + printable(plan.in.native()) + " OUT=" + printable(plan.out.native())
                       + " モード=" + modeWord(plan.mode) + " 引数:";
    for (const std::string& arg : args)
        line += " " + printable(arg);
    return line;
}

// A path in a dated run's hidden folder is shown where it will be.
std::string shownPath(const fs::path& path, const RunPlan& plan, const Destination& destination)
{
    const std::string& written = destination.writeInto.native();
    const std::string& text = path.native();
    if (written == plan.out.native() || !text.starts_with(written)
        || (text.size() > written.size() && text[written.size()] != '/'))
        return text;
    return plan.out.native() + text.substr(written.size());
}

} // namespace vantro::cli
