#pragma once

#include <filesystem>
#include <optional>

namespace vantro {

// The most worker threads a run copies with.
inline constexpr int kMaxWorkers = 8;

// How many worker threads move the bytes of a run from source to dest: the
// CPUs this process may use, up to kMaxWorkers; one where either side lies on
// a rotational disk or a network filesystem, where parallel access only adds
// seeks and round trips; none, the calling thread copying itself, when this
// process may use a single CPU.
int workerCountFor(const std::filesystem::path& source, const std::filesystem::path& dest);

// Fixes the count for every later run; 0 transfers each file on the calling
// thread itself. std::nullopt goes back to the choice above.
void setWorkerCountOverride(std::optional<int> count);

} // namespace vantro
