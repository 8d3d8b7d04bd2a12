#pragma once

#include "transfer_view.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace vantro {

// Texts the transfer shows.
inline constexpr char kCheckingStatusPrefix[] = "ﾌｫﾙﾀﾞとﾌｧｲﾙをﾁｪｯｸしています > ";
// What the status line reads from the start of a run until the count begins.
inline constexpr char kCheckingFoldersStatus[] = "ﾌｫﾙﾀﾞをﾁｪｯｸしています > ";
inline constexpr char kProgramTitle[] = "Vantro";

namespace Module1 {

// Adds the number of files in the tree below path, path included, to
// remainingFiles. Returns at once, folder by folder, after a cancel.
void countFiles(const std::filesystem::path& path, TransferView& view);

// Transfers the tree below path into destRoot as transferMode says, depth
// first. visitCounter is 0 for the source root's call and grows after every
// folder's own files; only the root (0) is not created under destRoot.
// Every decision is made here, on the calling thread, in the order of the
// walk; worker threads copy or move the decided files, and each is counted
// down and shown in that same order once its work has ended. Returns when
// every file handed over has ended.
void copyFolderTree(const std::filesystem::path& path, std::int32_t& visitCounter,
                    TransferView& view);

// A whole run once its folders are checked: counts the files below source,
// then transfers them into dest. afterCount, where given, runs in between.
void countAndCopyTree(const std::filesystem::path& source, const std::filesystem::path& dest, TransferView& view,
                      const std::function<void()>& afterCount = {});

// Puts the share of files handled on the percent label (and on the caption
// while the window is minimized). Does nothing while totalFiles is 0.
void refreshPercent(TransferView& view);

} // namespace Module1
} // namespace vantro
