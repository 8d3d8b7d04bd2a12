#pragma once

// What a run is checked against before it starts, and what it says when it
// ends: the same for the window and for the command line.

#include "failure_log.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace vantro {

// Why a run may not start with the two folders it was given.
enum class FolderRefusal {
    None,         // both folders can be used
    InMissing,    // IN is not an existing folder
    OutInsideIn,  // OUT is IN or lies inside it: the run would copy into itself
    OutMissing,   // OUT does not exist yet; it may be created on request
};

FolderRefusal checkRunFolders(const std::filesystem::path& in, const std::filesystem::path& out);

// The message of a refusal, as the window shows it; empty for
// FolderRefusal::None.
std::string refusalText(FolderRefusal refusal);

// The same message followed by the folders it is about, a line each
// ("IN: /path"), as the command line prints it.
std::string refusalWithFolders(FolderRefusal refusal, const std::filesystem::path& in,
                               const std::filesystem::path& out);

inline constexpr char kCreateOutQuestion[] = "フォルダを作成しますか？";
inline constexpr char kOutNotCreatedText[] = "OUTフォルダを作成できませんでした。";
inline constexpr char kInternalErrorText[] = "内部エラーのため処理を中止しました。";

// "処理を完了しました。" or "処理をキャンセルしました。", and a line with the
// number of items that could not be processed, if any.
std::string finalMessageText(bool cancelled, const FailureLog& failures);

// The line that stands for the failures that were counted but not kept.
std::string omittedFailuresText(std::size_t count);

} // namespace vantro
