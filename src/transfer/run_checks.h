#pragma once

// What a run is checked against before it starts, and what it says when it
// ends: the same for the window and for the command line.

#include "failure_log.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace vantro {

// Why a run may not start with the two folders it was given.
enum class FolderRefusal {
    None,         // both folders can be used
    InMissing,    // nothing is there where IN should be
    InNotAFolder, // IN is there, but a file, a FIFO, a device
    OutInsideIn,  // OUT is IN or lies inside it: the run would copy into itself
    OutMissing,   // OUT does not exist yet; it may be created on request
    OutNotAFolder,  // OUT is there, but a file, a FIFO, a device
};

FolderRefusal checkRunFolders(const std::filesystem::path& in, const std::filesystem::path& out);

// The message of a refusal; empty for FolderRefusal::None. The window shows
// an IN or an OUT that is not a folder as missing, as it always has.
std::string refusalText(FolderRefusal refusal);

// The same message followed by the folders it is about, a line each
// ("IN: /path"), as the command line prints it, each path as shownPath
// gives it.
std::string refusalWithFolders(FolderRefusal refusal, const std::filesystem::path& in,
                               const std::filesystem::path& out,
                               const std::function<std::string(const std::string&)>& shownPath);

inline constexpr char kCreateOutQuestion[] = "フォルダを作成しますか？";
inline constexpr char kOutNotCreatedText[] = "OUTフォルダを作成できませんでした。";
inline constexpr char kInternalErrorText[] = "内部エラーのため処理を中止しました。";

// "処理を完了しました。" or "処理をキャンセルしました。", and a line with the
// number of items that could not be processed, if any.
std::string finalMessageText(bool cancelled, const FailureLog& failures);

// The line that stands for the failures that were counted but not kept.
std::string omittedFailuresText(std::size_t count);

} // namespace vantro
