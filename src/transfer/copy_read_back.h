#pragma once

#include "file_system_object.h"

#include <string>
#include <system_error>

#include <sys/types.h>

namespace vantro::fso {

// Reads a finished copy back from the disk, not from the page cache, and
// compares it with its source: FsError::CopyMismatch where the two differ.
// Where the source has holes, the copy is only read where it holds data.
// The copy's descriptor must be open for reading; the hook runs between
// the chunks of a large file.
std::error_code readBackAndCompare(int source, int copy, off_t size, const std::string& name,
                                   const ChunkHook& hook);

} // namespace vantro::fso
