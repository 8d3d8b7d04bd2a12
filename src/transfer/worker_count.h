#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace vantro {

// The most worker threads a run copies with.
inline constexpr int kMaxWorkers = 8;

// How many worker threads move the bytes of a run: the CPUs this process
// may use, up to kMaxWorkers, on every kind of device:
// small files gain from parallel work on any disk, since their time goes
// into metadata and round trips rather than seeks. None, the calling thread
// copying itself, when this process may use a single CPU.
int workerCount();

// Whether large files start one at a time while small ones go on in
// parallel: where either side lies on a rotational disk or a network
// filesystem, two large streams at once may only add seeks and round trips.
// The run then measures whether they do (LargeFileGate).
bool largeFilesOneAtATime(const std::filesystem::path& source, const std::filesystem::path& dest);

// How many workers write into one folder of dest at a time; 0: any number.
// On a network filesystem each create, link and removal holds its folder's
// lock for a round trip: beyond a few workers in one folder they only wait
// there, while the next folder the walk hands over gets none.
std::size_t workersPerFolder(const std::filesystem::path& dest);

// Fixes the count for every later run; 0 transfers each file on the calling
// thread itself. std::nullopt goes back to the choice above.
void setWorkerCountOverride(std::optional<int> count);

} // namespace vantro
