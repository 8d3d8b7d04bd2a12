#pragma once

#include "run_types.h"
#include "transfer_view.h"

#include <filesystem>
#include <functional>
#include <string>

namespace vantro {

namespace Module1 {

// A whole run, on the calling thread: counts the files below source, then
// transfers them into dest as the options say, depth first, asking the view
// where something exists and the options say to ask. afterCount, where
// given, runs in between. Returns when everything handed over has ended and
// the run is on the disk, or soon after a cancel.
void countAndCopyTree(const std::filesystem::path& source, const std::filesystem::path& dest,
                      const RunOptions& options, CancelToken& cancel, RunResult& result, TransferView& view,
                      const std::function<void()>& afterCount = {});

} // namespace Module1
} // namespace vantro
