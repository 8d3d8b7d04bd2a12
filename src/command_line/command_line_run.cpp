#include "command_line_run.h"

#include "command_line_options.h"
#include "command_line_view.h"
#include "dated_folder.h"
#include "dated_snapshots.h"
#include "dry_run.h"
#include "display_text.h"
#include "durable_run.h"
#include "failure_log.h"
#include "file_system_object.h"
#include "path_text.h"
#include "profile_numbers.h"
#include "run_log.h"
#include "program_version.h"
#include "run_checks.h"
#include "file_replace.h"
#include "settings_file.h"
#include "stop_signals.h"
#include "terminal_text.h"
#include "run_types.h"
#include "transfer_run.h"
#include "progress_texts.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace vantro::cli {
namespace {

namespace fs = std::filesystem;

// Every line goes out printable: nothing a name holds acts on the terminal.
void writeTo(std::FILE* stream, const std::string& text)
{
    const std::string lines = printableLines(text);
    std::fwrite(lines.data(), 1, lines.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Output that nobody reads any more (a pipe whose reader has gone) ends only
// the printing: each write then fails, and the exit status stays the run's.
// A standard descriptor that came closed is given /dev/null, so that no file
// the run opens takes its number and gets the messages written into it.
void guardStandardStreams()
{
    std::signal(SIGPIPE, SIG_IGN);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        // The lowest free number is taken, and the ones below are open.
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            ::open("/dev/null", O_RDWR);
    }
}

// A message of several lines, a log line each.
void logLines(RunLog& log, const std::string& text)
{
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        log.write(text.substr(start, end - start));
    log.write(text.substr(start));
    log.flush();
}

int refuse(const std::string& text)
{
    writeTo(stderr, text);
    return kExitRefused;
}



// The folders and the mode of one run. out holds the dated folder, if any;
// outGiven is OUT as given.
struct RunPlan {
    fs::path in;
    fs::path out;
    fs::path outGiven;
    std::string datedName;  // the dated folder's name, if any
    TransferMode mode = MODE_COPY;
};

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
    plan.out = plan.outGiven;
    if (options.dated != DatedName::None) {
        plan.datedName = bytesOf(datedFolderName(now(), options.dated == DatedName::Second));
        plan.out /= plan.datedName;
    }
    return true;
}

// The window's refusals, before anything is created; then a missing OUT is
// created where that was asked for, and a dated folder under an existing OUT
// in any case. A refusal's exit status, or nothing when the run may start.
std::optional<int> refusalOrCreation(const RunPlan& plan, const CommandLineOptions& options, RunLog& log)
{
    const auto refuse = [&log](const std::string& text) {
        logLines(log, text);
        return cli::refuse(text);
    };
    const FolderRefusal refusal = checkRunFolders(plan.in, plan.out);
    if (refusal == FolderRefusal::None)
        return std::nullopt;
    if (refusal != FolderRefusal::OutMissing)
        return refuse(refusalWithFolders(refusal, plan.in, plan.out, printable));
    const bool datedUnderExistingOut = options.dated != DatedName::None && fso::isFolder(plan.outGiven);
    if (options.dated != DatedName::None && !datedUnderExistingOut) {
        const FolderRefusal given = checkRunFolders(plan.in, plan.outGiven);
        if (given == FolderRefusal::OutNotAFolder)
            return refuse(refusalWithFolders(given, plan.in, plan.outGiven, printable));
    }
    if (!options.createOut && !datedUnderExistingOut)
        return refuse(refusalWithFolders(refusal, plan.in, plan.outGiven, printable)
                      + "\n作成するには --create-out を付けてください。");
    if (options.dryRun)
        return std::nullopt;  // would be created
    if (const std::error_code error = fso::createFolderChain(plan.out))
        return refuse(std::string(kOutNotCreatedText) + "\n"
                      + describeFailureAt(printable(plan.out.native()), {FailedStep::CreateFolder, plan.out, error}));
    return std::nullopt;
}

ExistingPolicy policyOf(const CommandLineOptions& options)
{
    if (options.existing)
        return *options.existing;
    return ::isatty(STDIN_FILENO) ? ExistingPolicy::Ask : ExistingPolicy::Skip;
}

// The run on its own thread, this one waiting in its event loop meanwhile,
// where the stop signals are taken.
void transferOnItsThread(TransferRun& transfer)
{
    QEventLoop loop;
    transfer.start({}, [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
    loop.exec();
    transfer.wait();
}

int exitStatus(const TransferRun& transfer, const StopSignals& stop)
{
    if (stop.signalNumber() != 0)
        return kExitSignalBase + stop.signalNumber();
    return transfer.cancelled() || !transfer.result().failures.empty() ? kExitNotAllDone : kExitDone;
}

// A cancelled run leaves the data it wrote to the kernel, which writes it
// back by itself. The process must not wait at its exit for what would wait
// for the disk: a stop signal would otherwise hang for as long as a slow
// stick takes to take everything that is waiting for it.
[[noreturn]] void endWithoutWaitingForTheDisk(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// What was thrown out of the run, in words.
std::string thrownText(const std::exception_ptr& thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return {};
    }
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

// The log's first line of a run: what was asked, as given.
std::string startLine(const RunPlan& plan, const std::vector<std::string>& args)
{
    std::string line = "開始 IN=" + printable(plan.in.native()) + " OUT=" + printable(plan.out.native())
                       + " モード=" + modeWord(plan.mode) + " 引数:";
    for (const std::string& arg : args)
        line += " " + printable(arg);
    return line;
}

// Each failure goes out in its turn: on standard error, where the progress
// line makes room for it, and into the log.
std::function<void(const TransferFailure&)> failureReporter(CommandLineView& view, RunLog& log)
{
    return [&view, &log](const TransferFailure& failure) {
        view.endProgress();
        writeTo(stderr, describeFailureAt(printable(failure.path.native()), failure));
        log.failed(failure);
    };
}

// After a run that did everything: the dated folders of OUT beyond the
// newest ones to keep go, each listed as it goes.
int removeOldBackups(const RunPlan& plan, const CommandLineOptions& options, RunLog& log)
{
    bool allRemoved = true;
    const auto removed = [&log, &options](const std::string& name) {
        const std::string line = "削除 " + printable(name) + "/";
        if (!options.quiet)
            writeTo(stdout, line);
        log.write(line);
    };
    const auto failed = [&](const std::string& path, std::error_code error) {
        const TransferFailure failure{FailedStep::RemoveOldBackup, path, error};
        const std::string line = describeFailureAt(printable(path), failure);
        writeTo(stderr, line);
        log.write("失敗 " + line);
        allRemoved = false;
    };
    pruneSnapshots(plan.outGiven, options.keep, plan.datedName, removed, failed);
    log.flush();
    return allRemoved ? kExitDone : kExitNotAllDone;
}

// The dated folders that --keep would remove after this run, this run's own
// folder taken as the newest where it is not made yet.
std::vector<std::string> backupsToRemove(const RunPlan& plan, int keep)
{
    std::error_code error;
    std::vector<std::string> dated = datedFoldersIn(plan.outGiven, error);
    if (std::find(dated.begin(), dated.end(), plan.datedName) == dated.end())
        dated.push_back(plan.datedName);
    return beyondNewest(dated, keep, plan.datedName);
}

// What a dry run prints: the lines the run's log would get, items and
// failures, in the same order.
class PrintedSteps : public RunJournal {
public:
    PrintedSteps(const RunPlan& plan, bool all) : plan_(plan), all_(all) {}

    void itemDone(ItemOutcome outcome, const std::string& sourcePath) override
    {
        if (all_ || changes(outcome))
            writeTo(stdout, itemLine(outcome, shown(sourcePath)));
    }
    void asked(const std::string& sourcePath) { writeTo(stdout, "確認 " + shown(sourcePath)); }
    void failed(const TransferFailure& failure)
    {
        writeTo(stdout, failureLine(failure, plan_.in.native(), plan_.out.native()));
    }

private:
    std::string shown(const std::string& path) const { return printable(relativeTo(plan_.in.native(), path)); }

    const RunPlan& plan_;
    const bool all_;
};

// The options of the run a command line asks for.
RunOptions runOptionsOf(const RunPlan& plan, const CommandLineOptions& options)
{
    RunOptions runOptions;
    runOptions.mode = plan.mode;
    runOptions.existing = policyOf(options);
    runOptions.verifyCopies = options.verify;
    runOptions.excluded = options.excluded;
    runOptions.ownFile = options.logFile;
    if (options.linkPrevious) {
        if (const std::optional<std::string> previous = previousSnapshot(plan.outGiven, plan.datedName))
            runOptions.linkFrom = plan.outGiven / *previous;
    }
    return runOptions;
}

// --dry-run: what the run would do, a line each, and nothing done.
int dryRun(const RunPlan& plan, const CommandLineOptions& options, RunLog& log, const std::string& startLine)
{
    CancelToken cancel;
    StopSignals stop([&cancel] { cancel.cancel(); });
    log.write(startLine);
    if (const std::optional<int> refused = refusalOrCreation(plan, options, log))
        return *refused;
    RunResult result;
    PrintedSteps printed(plan, options.logAll);
    result.journal = &printed;
    result.failures.setListener([&printed](const TransferFailure& failure) { printed.failed(failure); });
    vantro::dryRun(plan.in, plan.out, runOptionsOf(plan, options), cancel, result,
                   [&printed](const std::string& path) { printed.asked(path); });
    if (options.keep > 0)
        for (const std::string& name : backupsToRemove(plan, options.keep))
            writeTo(stdout, "削除 " + printable(name) + "/");
    stop.takeSignal();
    const std::string end = "何も変更していません (--dry-run)。";
    writeTo(stdout, end);
    logLines(log, end);
    if (stop.signalNumber() != 0)
        return kExitSignalBase + stop.signalNumber();
    return result.failures.empty() ? kExitDone : kExitNotAllDone;
}

// The log's first line is written once a stop signal can be taken: a stop
// that comes at once still ends the run as a stop, its end logged.
int run(const RunPlan& plan, const CommandLineOptions& options, RunLog& log, const std::string& startLine)
{
    TransferRun* running = nullptr;
    StopSignals stop([&running] {
        if (running)
            running->cancel();
    });
    log.write(startLine);
    if (const std::optional<int> refused = refusalOrCreation(plan, options, log))
        return *refused;
    const auto started = std::chrono::steady_clock::now();
    const bool showProgress = !options.quiet && ::isatty(STDERR_FILENO);
    CommandLineView view(showProgress, stop.stoppedDescriptor());
    view.setStatusText(kCheckingFoldersStatus);
    view.processEvents();
    RunOptions runOptions = runOptionsOf(plan, options);
    runOptions.countFirst = showProgress;  // the count serves only the progress line
    runOptions.countBytes = showProgress;
    TransferRun transfer(plan.in, plan.out, runOptions, view);
    view.showBytesOf(&transfer.result());
    log.setRoots(plan.in.native(), plan.out.native(), options.logAll);
    // Without a log nothing needs to hear of each item.
    transfer.listen(log.isOpen() ? &log : nullptr, failureReporter(view, log));
    running = &transfer;
    transferOnItsThread(transfer);
    view.endProgress();
    if (transfer.thrown()) {
        writeTo(stderr, std::string(kInternalErrorText) + "\n" + thrownText(transfer.thrown()));
        log.write(kInternalErrorText);
        return kExitNotAllDone;
    }
    stop.takeSignal();
    const std::string finalMessage = finalMessageText(transfer.cancelled(), transfer.result().failures);
    const std::string summary = summaryLine(transfer.result(), plan.mode, options.linkPrevious,
                                            std::chrono::steady_clock::now() - started);
    if (!options.quiet) {
        writeTo(stdout, finalMessage);
        writeTo(stdout, summary);
    }
    logLines(log, "終了 " + finalMessage + "\n" + summary);
    if (transfer.cancelled())
        endWithoutWaitingForTheDisk(exitStatus(transfer, stop));
    return exitStatus(transfer, stop);
}

} // namespace

int commandLineMain(int argc, char* argv[])
{
    guardStandardStreams();
    const std::vector<std::string> args(argv + 1, argv + argc);
    QCoreApplication app(argc, argv);
    CommandLineOptions options;
    std::string error;
    if (!parseCommandLine(args, options, error))
        return refuse(error + "\n" + kHelpHint);
    if (options.action == Action::Help) {
        writeTo(stdout, helpText());
        return kExitDone;
    }
    if (options.action == Action::Version) {
        writeTo(stdout, std::string(kProgramTitle) + " " + kVersionText);
        return kExitDone;
    }
    RunPlan plan;
    if (!planRun(options, plan, error))
        return refuse(error);
    RunLog log;
    if (std::error_code logError; !options.logFile.empty() && !log.open(options.logFile, logError))
        return refuse("ログファイルを開けません (" + japaneseReason(logError) + ")。\nログファイル: "
                      + printable(options.logFile));
    const std::string start = startLine(plan, args);
    int status = options.dryRun ? dryRun(plan, options, log, start) : run(plan, options, log, start);
    // Outside the run's stop signals: Ctrl+C ends a removal at once, and
    // what it leaves of an old folder was to go anyway.
    if (status == kExitDone && options.keep > 0 && !options.dryRun)
        status = removeOldBackups(plan, options, log);
    log.flush();
    return status;
}

} // namespace vantro::cli
