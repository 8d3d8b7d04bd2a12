#pragma once

// The calls that make data durable or destroy a name, as a run makes them,
// for tests and tools that check their order.

#include <functional>
#include <string>

namespace vantro::fso {

enum class DiskStep { FileFlushed, Committed, Replaced, FilesystemFlushed, SourceRemoved };

// Told of each step by the thread that takes it; names are the places' own
// names.
using DiskStepObserver = std::function<void(DiskStep, const std::string& name)>;

} // namespace vantro::fso
