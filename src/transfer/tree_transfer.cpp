#include "tree_transfer.h"

#include "display_text.h"
#include "file_system_object.h"
#include "transfer_state.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace vantro::Module1 {
namespace {

namespace fs = std::filesystem;

// A large file lets events through at least this often while it is copied.
constexpr auto kChunkEventInterval = std::chrono::milliseconds(30);

// folder + "/" + name, without doubling the separator of the root "/".
fs::path childPath(const fs::path& folder, const std::string& name)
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

void askFolderQuestion(TransferView& view, const std::string& rel)
{
    transferState().answer = ANSWER_CANCEL;  // what a window closed without a button leaves
    view.askFolderQuestion({"このフォルダには既に'" + displayText(rel.substr(1)) + "'フォルダが既に存在します。"});
}

void askFileQuestion(TransferView& view, const std::string& name, const std::string& sourceStamp,
                     const std::string& destStamp)
{
    transferState().answer = ANSWER_CANCEL;
    const std::string shownName = displayText(name);
    FileQuestion question;
    question.label4 = shownName;
    question.label5 = "更新日時: " + sourceStamp;
    question.label1 = shownName;
    question.label2 = "更新日時: " + destStamp;
    view.askFileQuestion(question);
}

// The stamp text of a file, empty when its time cannot be read.
std::string stampOf(const fs::path& file)
{
    std::string stamp;
    if (std::error_code error = fso::modifiedStampText(file, stamp))
        transferState().failures.record(FailedStep::ReadTimeStamp, file, error);
    return stamp;
}

// Lets events through between the chunks of a large file, at most every
// kChunkEventInterval, and stops the file when the run was cancelled.
fso::ChunkHook chunkHook(TransferView& view)
{
    return [&view, last = std::chrono::steady_clock::now()]() mutable {
        const auto now = std::chrono::steady_clock::now();
        if (now - last >= kChunkEventInterval) {
            view.processEvents();
            last = now;
        }
        return !transferState().cancelFlag;
    };
}

// Copies or moves one decided file. False when the run was cancelled in the
// middle of it: the file is then neither done nor counted down.
bool transferFile(const fs::path& source, const fs::path& dest, fso::EntryKind kind, TransferView& view)
{
    TransferState& s = transferState();
    const fso::ChunkHook hook = chunkHook(view);
    std::error_code error;
    FailedStep step = FailedStep::CopyFile;
    if (s.transferMode == MODE_COPY) {
        error = fso::copyFile(source, dest, hook, kind);
    } else {
        step = FailedStep::MoveFile;
        error = fso::moveFile(source, dest, hook);
        // The answer allows a replace: the destination existed and was
        // confirmed, or the "all" button covers it.
        if (error == std::errc::file_exists)
            error = fso::replaceByMove(source, dest, hook);
    }
    if (error == fso::FsError::Cancelled)
        return false;
    if (error)
        s.failures.record(step, source, error);
    return true;
}

// Decides what to do with a file whose destination exists: asks, or once
// "if newer" was chosen, compares the two stamps.
void decideExistingFile(const fs::path& source, const fs::path& dest, const std::string& name,
                        TransferView& view)
{
    TransferState& s = transferState();
    const std::string sourceStamp = stampOf(source);
    const std::string destStamp = stampOf(dest);
    if (!s.overwriteIfNewer)
        askFileQuestion(view, name, sourceStamp, destStamp);
    if (s.overwriteIfNewer)
        s.answer = sourceStamp > destStamp ? ANSWER_YES : ANSWER_NO;
}

void countDownFile(const fs::path& source, TransferView& view)
{
    --transferState().remainingFiles;
    refreshPercent(view);
    view.setStatusText(displayText(source));
    view.processEvents();
}

// The file step of one folder. A folder that this run has just created holds
// nothing yet, so no destination file is looked for there. False when the run
// was cancelled.
bool transferFiles(const fs::path& folder, const fs::path& destFolder, bool destFolderIsNew,
                   const std::vector<fso::FileEntry>& files, TransferView& view)
{
    TransferState& s = transferState();
    for (const fso::FileEntry& file : files) {
        if (s.cancelFlag)
            return false;
        const fs::path source = childPath(folder, file.name);
        if (s.transferMode == MODE_COPY || s.transferMode == MODE_MOVE) {
            const fs::path dest = childPath(destFolder, file.name);
            s.answer = ANSWER_YES;
            if (!s.fileOverwriteAll && !destFolderIsNew && fso::fileExists(dest))
                decideExistingFile(source, dest, file.name, view);
            if (s.answer == ANSWER_CANCEL) {
                s.cancelFlag = true;
                return false;
            }
            if (s.answer != ANSWER_NO && !transferFile(source, dest, file.kind, view))
                return false;
        }
        countDownFile(source, view);
    }
    return true;
}

// The folder step: creates the destination folder of every folder below the
// source root, and asks when it exists already. True when it was created.
bool createDestinationFolder(const fs::path& destFolder, const std::string& rel, TransferView& view)
{
    TransferState& s = transferState();
    const std::error_code error = fso::createFolder(destFolder);
    if (error == std::errc::file_exists) {
        if (!s.folderOverwriteAll)
            askFolderQuestion(view, rel);
    } else if (error) {
        s.failures.record(FailedStep::CreateFolder, destFolder, error);
    }
    return !error;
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
    TransferState& s = transferState();
    if (s.cancelFlag)
        return;
    view.processEvents();
    s.answer = ANSWER_YES;
    const std::string rel = relativePart(path);
    const fs::path destFolder = destinationFolder(rel);

    view.setStatusText(displayText(path));
    const bool destFolderIsNew = visitCounter != 0 && createDestinationFolder(destFolder, rel, view);
    if (s.answer == ANSWER_CANCEL) {
        s.cancelFlag = true;
        return;
    }

    fso::FolderListing listing;
    if (std::error_code error = fso::listFolder(path, listing)) {
        s.failures.record(FailedStep::ListFolder, path, error);
        return;
    }
    if (s.answer == ANSWER_NO) {
        s.remainingFiles -= static_cast<std::int32_t>(listing.files.size());
        refreshPercent(view);
    } else if (!transferFiles(path, destFolder, destFolderIsNew, listing.files, view)) {
        return;
    }

    ++visitCounter;
    for (const std::string& name : listing.subFolderNames) {
        copyFolderTree(childPath(path, name), visitCounter, view);
        view.processEvents();
        if (s.cancelFlag)
            return;
    }
}

} // namespace vantro::Module1
