#pragma once

// The texts of a run's progress that the window and the terminal share.

#include <cstdint>
#include <optional>
#include <string>

namespace vantro {

inline constexpr char kProgramTitle[] = "Vantro";
// The status line while the files are counted, before the folder's path.
inline constexpr char kCheckingStatusPrefix[] = "ﾌｫﾙﾀﾞとﾌｧｲﾙをﾁｪｯｸしています > ";
// What the status line reads from the start of a run until the count begins.
inline constexpr char kCheckingFoldersStatus[] = "ﾌｫﾙﾀﾞをﾁｪｯｸしています > ";

// The share of the counted files handled: 100 minus the floor of the share
// still to go, so rounded up (34, 67, 100 for three files). Neither clamped
// below 0 nor above 100; none while nothing was counted.
std::optional<int> percentOf(std::int32_t remainingFiles, std::int32_t totalFiles);

// The share of the counted bytes handled, rounded up as percentOf rounds
// it, and at most 100 (a file may grow after it was counted); none while no
// byte was counted.
std::optional<int> percentOfBytes(std::int64_t handledBytes, std::int64_t totalBytes);

// "034%": at least three digits.
std::string percentText(int percent);

} // namespace vantro
