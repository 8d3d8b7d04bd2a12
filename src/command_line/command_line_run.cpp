#include "command_line_run.h"

#include "command_line_options.h"
#include "command_line_plan.h"
#include "command_line_view.h"
#include "dated_snapshots.h"
#include "dry_run.h"
#include "display_text.h"
#include "durable_run.h"
#include "exclude_files.h"
#include "failure_log.h"
#include "file_system_object.h"
#include "mirror_guards.h"
#include "path_text.h"
#include "run_log.h"
#include "snapshot_run.h"
#include "program_version.h"
#include "run_checks.h"
#include "stop_signals.h"
#include "terminal_text.h"
#include "run_types.h"
#include "transfer_run.h"
#include "progress_texts.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <atomic>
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

// A log that could not be written fails a run that did everything; it is
// said once, at the end, where the run's own lines are done.
int withLogWriteError(const RunLog& log, const std::string& logFile, int status)
{
    const std::error_code error = log.writeError();
    if (!error)
        return status;
    writeTo(stderr, "ログファイルに書き込めませんでした (" + japaneseReason(error) + ")。\nログファイル: "
                        + printable(logFile));
    return status == kExitDone ? kExitNotAllDone : status;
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
    if (refusal != FolderRefusal::None && refusal != FolderRefusal::OutMissing)
        return refuse(refusalWithFolders(refusal, plan.in, plan.out, printable));
    std::string mountPoint;
    if (const MirrorRefusal mirror = options.deleteExtraneous ? checkMirrorSource(plan.in, plan.out, mountPoint)
                                                              : MirrorRefusal::None;
        mirror != MirrorRefusal::None)
        return refuse(mirrorRefusalText(mirror, printable(mountPoint)) + "\nIN: " + printable(plan.in.native()));
    if (refusal == FolderRefusal::None)
        return std::nullopt;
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
    // A dated run makes its folder later, hidden, once it holds OUT.
    const fs::path made = options.dated != DatedName::None ? plan.outGiven : plan.out;
    if (const std::error_code error = fso::createFolderChain(made))
        return refuse(std::string(kOutNotCreatedText) + "\n"
                      + describeFailureAt(printable(made.native()), {FailedStep::CreateFolder, made, error}));
    return std::nullopt;
}

// Takes the lock of a folder the run writes into, saying once that it
// waits. A refusal's exit status, or nothing when the run may go on; a
// folder that cannot be opened is left to the run, which tells why.
std::optional<int> hold(FolderLock& lock, const fs::path& folder, const CommandLineOptions& options,
                        StopSignals& stop, RunLog& log)
{
    const std::string inUse = std::string(kOutInUseText) + "\nOUTフォルダ: " + printable(folder.native());
    const auto waiting = [&] {
        const std::string text = inUse + "\n終わるまで待ちます。";
        if (!options.quiet)
            writeTo(stderr, text);
        logLines(log, text);
    };
    switch (holdFolder(lock, folder, options.wait, stop, waiting)) {
    case Hold::Held:
    case Hold::Failed: return std::nullopt;
    case Hold::Stopped: return kExitSignalBase + stop.signalNumber();
    case Hold::InUse: break;
    }
    const std::string text = inUse + "\n終わるまで待つには --wait を付けてください。";
    logLines(log, text);
    return refuse(text);
}

// OUT held, then where the run writes: for a dated run its hidden folder,
// made unless this is a dry run, or the dated folder that is there already,
// held too.
std::optional<int> holdDestination(Destination& destination, const RunPlan& plan, const CommandLineOptions& options,
                                   StopSignals& stop, RunLog& log)
{
    destination.writeInto = plan.out;
    if (const std::optional<int> refused = hold(destination.outLock, plan.outGiven, options, stop, log))
        return refused;
    if (options.dated == DatedName::None)
        return std::nullopt;
    chooseSnapshotFolder(destination, plan.outGiven, plan.in, plan.datedName);
    if (destination.unfinished.empty())
        return hold(destination.datedLock, destination.writeInto, options, stop, log);
    if (options.dryRun)
        return std::nullopt;
    if (const std::error_code error = makeUnfinishedFolder(destination)) {
        const std::string text = std::string(kOutNotCreatedText) + "\n"
                                 + describeFailureAt(printable(destination.writeInto.native()),
                                                     {FailedStep::CreateFolder, destination.writeInto, error});
        logLines(log, text);
        return refuse(text);
    }
    return std::nullopt;
}

// What a run that goes on with a hidden folder tells first.
void tellTakeUp(const Destination& destination, const CommandLineOptions& options, RunLog& log)
{
    if (!destination.takesUp)
        return;
    const std::string line = takeUpLine(destination);
    if (!options.quiet || options.dryRun)
        writeTo(stdout, line);
    log.write(line);
}

// The run on its own thread, this one waiting in its event loop meanwhile,
// where the stop signals are taken.
// The run's end wakes this thread without allocating anything: where memory
// has run out, a posted event can be lost, and the wait would never end.
void transferOnItsThread(TransferRun& transfer)
{
    std::atomic<bool> ended{false};
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    transfer.start({}, [&ended, dispatcher] {
        ended = true;
        dispatcher->wakeUp();
    });
    while (!ended)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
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
    } catch (const std::bad_alloc&) {
        return japaneseReason(std::make_error_code(std::errc::not_enough_memory));
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return {};
    }
}

// Each failure goes out in its turn: on standard error, where the progress
// line makes room for it, and into the log.
std::function<void(const TransferFailure&)> failureReporter(CommandLineView& view, RunLog& log, const RunPlan& plan,
                                                            const Destination& destination)
{
    return [&view, &log, &plan, &destination](const TransferFailure& failure) {
        view.endProgress();
        writeTo(stderr, describeFailureAt(printable(shownPath(failure.path, plan, destination)), failure));
        log.failed(failure);
    };
}

// After a dated run that ended: the snapshots of OUT beyond the newest ones
// to keep go, each listed as it goes.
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

// The snapshots that --keep would remove after this run, taken as one that
// ends without failures.
std::vector<std::string> backupsToRemove(const RunPlan& plan, int keep)
{
    std::error_code error;
    return snapshotsToRemove(snapshotsIn(plan.outGiven, error), keep, plan.datedName, nowAsDatedName());
}

// What a dry run prints: the lines the run's log would get, items and
// failures, in the same order.
class PrintedSteps : public RunJournal {
public:
    PrintedSteps(const RunPlan& plan, const fs::path& out, bool all) : plan_(plan), out_(out), all_(all) {}

    void itemDone(ItemOutcome outcome, const std::string& sourcePath) override
    {
        if (all_ || changes(outcome))
            writeTo(stdout, itemLine(outcome, shown(sourcePath)));
    }
    void asked(const std::string& sourcePath) { writeTo(stdout, "確認 " + shown(sourcePath)); }
    void failed(const TransferFailure& failure)
    {
        writeTo(stdout, failureLine(failure, plan_.in.native(), out_.native()));
    }

private:
    std::string shown(const std::string& path) const { return printable(relativeTo(plan_.in.native(), path)); }

    const RunPlan& plan_;
    const fs::path out_;
    const bool all_;
};

// --dry-run: what the run would do, a line each, and nothing done.
int dryRun(const RunPlan& plan, const CommandLineOptions& options, Destination& destination, RunLog& log,
           const std::string& startLine)
{
    CancelToken cancel;
    StopSignals stop([&cancel] { cancel.cancel(); });
    log.write(startLine);
    if (const std::optional<int> refused = refusalOrCreation(plan, options, log))
        return *refused;
    if (const std::optional<int> refused = holdDestination(destination, plan, options, stop, log))
        return *refused;
    // It only reads: a run that starts meanwhile is not kept waiting for it.
    destination.outLock.release();
    destination.datedLock.release();
    tellTakeUp(destination, options, log);
    RunResult result;
    PrintedSteps printed(plan, destination.writeInto, options.logAll);
    result.journal = &printed;
    result.failures.setListener([&printed](const TransferFailure& failure) { printed.failed(failure); });
    vantro::dryRun(plan.in, destination.writeInto, runOptionsOf(plan, options, destination), cancel, result,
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

// A dated run that ended, also with failures, gets its name; a failure to
// give it is one more failure of the run.
int nameSnapshotOf(const RunPlan& plan, Destination& destination, const TransferRun& transfer, int status,
                   RunLog& log)
{
    const bool withFailures = !transfer.result().failures.empty();
    if (const std::error_code error = nameEndedSnapshot(destination, plan.outGiven, plan.datedName, withFailures)) {
        const TransferFailure failure{FailedStep::NameSnapshot, plan.out, error};
        writeTo(stderr, describeFailureAt(printable(plan.out.native()), failure));
        log.write("失敗 " + describeFailureAt(printable(plan.out.native()), failure));
        return kExitNotAllDone;
    }
    destination.named = true;
    return status;
}

// The log's first line is written once a stop signal can be taken: a stop
// that comes at once still ends the run as a stop, its end logged.
int run(const RunPlan& plan, const CommandLineOptions& options, Destination& destination, RunLog& log,
        const std::string& startLine)
{
    TransferRun* running = nullptr;
    StopSignals stop([&running] {
        if (running)
            running->cancel();
    });
    log.write(startLine);
    if (const std::optional<int> refused = refusalOrCreation(plan, options, log))
        return *refused;
    if (const std::optional<int> refused = holdDestination(destination, plan, options, stop, log))
        return *refused;
    tellTakeUp(destination, options, log);
    const auto started = std::chrono::steady_clock::now();
    const bool showProgress = !options.quiet && ::isatty(STDERR_FILENO);
    CommandLineView view(showProgress, stop.stoppedDescriptor());
    view.setStatusText(kCheckingFoldersStatus);
    view.processEvents();
    RunOptions runOptions = runOptionsOf(plan, options, destination);
    runOptions.countFirst = showProgress;  // the count serves only the progress line
    runOptions.countBytes = showProgress;
    TransferRun transfer(plan.in, destination.writeInto, runOptions, view);
    view.showBytesOf(&transfer.result());
    log.setRoots(plan.in.native(), destination.writeInto.native(), options.logAll);
    // Without a log nothing needs to hear of each item.
    transfer.listen(log.isOpen() ? &log : nullptr, failureReporter(view, log, plan, destination));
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
    for (const std::string& note : noteLines(transfer.result().notes))
        log.write(note);
    logLines(log, "終了 " + finalMessage + "\n" + summary);
    if (transfer.cancelled())
        endWithoutWaitingForTheDisk(withLogWriteError(log, options.logFile, exitStatus(transfer, stop)));
    const int status = exitStatus(transfer, stop);
    if (options.dated == DatedName::None || stop.signalNumber() != 0)
        return status;
    return nameSnapshotOf(plan, destination, transfer, status, log);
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
    if (!readExcludeFiles(options, error))
        return refuse(error);
    RunPlan plan;
    if (!planRun(options, plan, error))
        return refuse(error);
    RunLog log;
    if (std::error_code logError; !options.logFile.empty() && !log.open(options.logFile, logError))
        return refuse("ログファイルを開けません (" + japaneseReason(logError) + ")。\nログファイル: "
                      + printable(options.logFile));
    const std::string start = startLine(plan, args);
    // Held until the end, the removal of old snapshots too.
    Destination destination;
    int status = options.dryRun ? dryRun(plan, options, destination, log, start)
                                : run(plan, options, destination, log, start);
    // Outside the run's stop signals: Ctrl+C ends a removal at once, and
    // what it leaves of an old folder was to go anyway.
    if (destination.named && options.keep > 0 && removeOldBackups(plan, options, log) != kExitDone)
        status = kExitNotAllDone;
    log.flush();
    return withLogWriteError(log, options.logFile, status);
}

} // namespace vantro::cli
