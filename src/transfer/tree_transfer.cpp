#include "tree_transfer.h"

#include "display_text.h"
#include "file_system_object.h"
#include "file_work_queue.h"
#include "transfer_state.h"
#include "worker_count.h"

#include <cmath>
#include <cstdio>

namespace vantro::Module1 {
namespace {

namespace fs = std::filesystem;

// folder + "/" + name, without doubling the separator of the root "/". A
// plain string: the walk makes two for every file, and a path would split
// each into its components.
std::string childPath(const fs::path& folder, const std::string& name)
{
    std::string path = folder.native();
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

// The part of path below the source root: "/a/b" for root/a/b, empty for the
// root itself. It always begins with a separator, also below the root "/".
std::string relativePart(const fs::path& path)
{
    const std::string& text = path.native();
    const std::size_t rootLength = static_cast<std::size_t>(transferState().srcRootLen);
    if (rootLength >= text.size())
        return {};
    std::string rel = text.substr(rootLength);
    if (rel.front() != '/')
        rel.insert(rel.begin(), '/');
    return rel;
}

// destRoot followed by the relative part.
fs::path destinationFolder(const std::string& rel)
{
    std::string path = transferState().destRoot.native();
    if (!rel.empty() && !path.empty() && path.back() == '/')
        path.pop_back();
    return path + rel;
}

// The caption while counting a minimized window: "Check:" and the path from
// its last separator on.
std::string checkingCaption(const fs::path& path)
{
    const std::string text = displayText(path);
    const std::size_t slash = text.rfind('/');
    return "Check:" + (slash == std::string::npos ? text : text.substr(slash));
}

// A question comes only once every file handed over before it has been
// shown, so that the window stands where the question is about; after a
// cancel meanwhile it is not asked, and ANSWER_CANCEL stands.
void askFolderQuestion(TransferView& view, FileWorkQueue& queue, const std::string& rel)
{
    transferState().answer = ANSWER_CANCEL;  // what a window closed without a button leaves
    queue.finishAll();
    if (!transferState().cancelFlag)
        view.askFolderQuestion({"このフォルダには既に'" + displayText(rel.substr(1)) + "'フォルダが既に存在します。"});
}

void askFileQuestion(TransferView& view, FileWorkQueue& queue, const std::string& name,
                     const std::string& sourceStamp, const std::string& destStamp)
{
    transferState().answer = ANSWER_CANCEL;
    queue.finishAll();
    if (transferState().cancelFlag)
        return;
    const std::string shownName = displayText(name);
    FileQuestion question;
    question.label4 = shownName;
    question.label5 = "更新日時: " + sourceStamp;
    question.label1 = shownName;
    question.label2 = "更新日時: " + destStamp;
    view.askFileQuestion(question);
}

// Records a failure in its turn among the files, so that the list keeps the
// order of the walk.
void recordInTurn(FileWorkQueue& queue, FailedStep step, const fs::path& path, std::error_code error)
{
    queue.inTurn([step, path, error] { transferState().failures.record(step, path, error); });
}

// The stamp text of a file, empty when its time cannot be read.
std::string stampOf(FileWorkQueue& queue, const fs::path& file)
{
    std::string stamp;
    if (std::error_code error = fso::modifiedStampText(file, stamp))
        recordInTurn(queue, FailedStep::ReadTimeStamp, file, error);
    return stamp;
}

// The work on one decided file. A destination file is replaced only when the
// answer was about one: the walk found it and it was confirmed, or the "all"
// button covers it. One that turns up after the walk looked is a failure,
// never replaced unasked.
FileWorkQueue::Work fileWork(const std::string& source, const std::string& dest, fso::EntryKind kind,
                             bool replaceAllowed)
{
    const fso::Replace replace = replaceAllowed ? fso::Replace::Yes : fso::Replace::No;
    if (transferState().transferMode == MODE_COPY)
        return [=](const fso::ChunkHook& hook) { return fso::copyFile(source, dest, hook, kind, replace); };
    return [=](const fso::ChunkHook& hook) {
        const fs::path from = source, to = dest;
        std::error_code error = fso::moveFile(from, to, hook);
        if (error == std::errc::file_exists && replaceAllowed)
            error = fso::replaceByMove(from, to, hook);
        return error;
    };
}

void countDownFile(const std::string& source, TransferView& view)
{
    --transferState().remainingFiles;
    refreshPercent(view);
    view.setStatusText(displayText(source));
    view.processEvents();
}

// Hands a decided file over. When its work has ended it is counted down; one
// abandoned by a cancel is neither done nor counted down.
void handOverFile(const std::string& source, const std::string& dest, fso::EntryKind kind, bool replaceAllowed,
                  TransferView& view, FileWorkQueue& queue)
{
    const FailedStep step = transferState().transferMode == MODE_COPY ? FailedStep::CopyFile : FailedStep::MoveFile;
    queue.handOver(fileWork(source, dest, kind, replaceAllowed), [source, step, &view](std::error_code error) {
        if (error == fso::FsError::Cancelled)
            return;
        if (error)
            transferState().failures.record(step, source, error);
        countDownFile(source, view);
    });
}

// Decides what to do with a file whose destination exists: asks, or once
// "if newer" was chosen, compares the two stamps.
void decideExistingFile(const fs::path& source, const fs::path& dest, const std::string& name,
                        TransferView& view, FileWorkQueue& queue)
{
    TransferState& s = transferState();
    const std::string sourceStamp = stampOf(queue, source);
    const std::string destStamp = stampOf(queue, dest);
    if (!s.overwriteIfNewer)
        askFileQuestion(view, queue, name, sourceStamp, destStamp);
    if (s.overwriteIfNewer)
        s.answer = sourceStamp > destStamp ? ANSWER_YES : ANSWER_NO;
}

// The file step of one folder. A folder that this run has just created holds
// nothing yet, so no destination file is looked for there. False when the run
// was cancelled.
bool transferFiles(const fs::path& folder, const fs::path& destFolder, bool destFolderIsNew,
                   const std::vector<fso::FileEntry>& files, TransferView& view, FileWorkQueue& queue)
{
    TransferState& s = transferState();
    for (const fso::FileEntry& file : files) {
        if (s.cancelFlag)
            return false;
        const std::string source = childPath(folder, file.name);
        if (s.transferMode == MODE_COPY || s.transferMode == MODE_MOVE) {
            const std::string dest = childPath(destFolder, file.name);
            s.answer = ANSWER_YES;
            const bool destExists = !s.fileOverwriteAll && !destFolderIsNew && fso::fileExists(dest);
            if (destExists)
                decideExistingFile(source, dest, file.name, view, queue);
            if (s.answer == ANSWER_CANCEL) {
                s.cancelFlag = true;
                return false;
            }
            if (s.answer != ANSWER_NO) {
                handOverFile(source, dest, file.kind, destExists || s.fileOverwriteAll, view, queue);
                continue;
            }
        }
        queue.inTurn([source, &view] { countDownFile(source, view); });
    }
    return true;
}

// The folder step: creates the destination folder of every folder below the
// source root, and asks when it exists already. True when it was created.
bool createDestinationFolder(const fs::path& destFolder, const std::string& rel, TransferView& view,
                             FileWorkQueue& queue)
{
    TransferState& s = transferState();
    const std::error_code error = fso::createFolder(destFolder);
    if (error == std::errc::file_exists) {
        if (!s.folderOverwriteAll)
            askFolderQuestion(view, queue, rel);
    } else if (error) {
        recordInTurn(queue, FailedStep::CreateFolder, destFolder, error);
    }
    return !error;
}

// Whether the run's files need their bytes moved. A move within one
// filesystem only renames, and the kernel renames between folders one at a
// time: workers would merely wait on each other.
bool movesBytes(const fs::path& source, const TransferState& s)
{
    if (s.transferMode == MODE_COPY)
        return true;
    return s.transferMode == MODE_MOVE && !fso::onOneFilesystem(source, s.destRoot);
}

void walkFolderTree(const fs::path& path, std::int32_t& visitCounter, TransferView& view, FileWorkQueue& queue)
{
    TransferState& s = transferState();
    if (s.cancelFlag)
        return;
    queue.eventPoint();
    s.answer = ANSWER_YES;
    const std::string rel = relativePart(path);
    const fs::path destFolder = destinationFolder(rel);

    queue.inTurn([&view, text = displayText(path)] { view.setStatusText(text); });
    const bool destFolderIsNew = visitCounter != 0 && createDestinationFolder(destFolder, rel, view, queue);
    if (s.answer == ANSWER_CANCEL) {
        s.cancelFlag = true;
        return;
    }

    fso::FolderListing listing;
    if (std::error_code error = fso::listFolder(path, listing)) {
        recordInTurn(queue, FailedStep::ListFolder, path, error);
        return;
    }
    if (s.answer == ANSWER_NO) {
        queue.inTurn([&view, skipped = static_cast<std::int32_t>(listing.files.size())] {
            transferState().remainingFiles -= skipped;
            refreshPercent(view);
        });
    } else if (!transferFiles(path, destFolder, destFolderIsNew, listing.files, view, queue)) {
        return;
    }

    ++visitCounter;
    for (const std::string& name : listing.subFolderNames) {
        walkFolderTree(childPath(path, name), visitCounter, view, queue);
        queue.eventPoint();
        if (s.cancelFlag)
            return;
    }
}

} // namespace

void refreshPercent(TransferView& view)
{
    const TransferState& s = transferState();
    if (s.totalFiles == 0)
        return;
    const double remainingShare = static_cast<double>(s.remainingFiles) / s.totalFiles * 100.0;
    const int percent = 100 - static_cast<int>(std::floor(remainingShare));
    char text[16];
    std::snprintf(text, sizeof text, "%03d%%", percent);
    view.setPercentText(text);
    view.setCaption(view.isMinimized() ? std::string("Vntro:") + text : kProgramTitle);
}

void countFiles(const fs::path& path, TransferView& view)
{
    TransferState& s = transferState();
    if (s.cancelFlag)
        return;
    view.setStatusText(kCheckingStatusPrefix + displayText(path));
    view.setCaption(view.isMinimized() ? checkingCaption(path) : kProgramTitle);
    view.processEvents();

    std::int32_t fileCount = 0;
    std::vector<std::string> subFolderNames;
    if (std::error_code error = fso::countFolder(path, fileCount, subFolderNames)) {
        s.failures.record(FailedStep::ListFolder, path, error);
        return;
    }
    s.remainingFiles += fileCount;
    for (const std::string& name : subFolderNames)
        countFiles(childPath(path, name), view);
}

void copyFolderTree(const fs::path& path, std::int32_t& visitCounter, TransferView& view)
{
    const TransferState& s = transferState();
    FileWorkQueue queue(view, movesBytes(path, s) ? workerCountFor(path, s.destRoot) : 0);
    walkFolderTree(path, visitCounter, view, queue);
    queue.finishAll();
}

} // namespace vantro::Module1
