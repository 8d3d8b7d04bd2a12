#pragma once

// What the program keeps about the dated snapshots of one OUT, beside them
// in OUT and never inside one: an empty mark for each snapshot a run gave
// its dated name, which tells that the run ended and whether with failures
// (.vantro-ended-NAME, .vantro-ended-with-failures-NAME), and the hidden
// folder a run writes into until it ends (.vantro-unfinished-KEY). Marks take
// no blocks of the disk, only their names.
//
// Only a marked folder is a snapshot of ours: --keep never removes a folder
// the user made, whatever its name.

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace vantro {

// The marked names of out, each with whether its run had failures. Nothing
// when out has none or they cannot be read.
std::map<std::string, bool> snapshotMarks(const std::filesystem::path& out);

// Marks name as a snapshot whose run ended, with or without failures. The
// mark is on the disk when this returns.
std::error_code markSnapshot(const std::filesystem::path& out, const std::string& name, bool withFailures);

// Takes the mark of a snapshot that is gone.
void unmarkSnapshot(const std::filesystem::path& out, const std::string& name);

// Where a dated run from in writes, relative to OUT: one hidden folder for
// each IN, so that the next run of the same pair finds what a stopped or
// killed one left there and goes on with it.
std::string unfinishedSnapshotOf(const std::filesystem::path& in);

// Gives the unfinished snapshot its dated name in one rename that never
// replaces anything (std::errc::file_exists when name is taken), and puts
// the new name on the disk.
std::error_code nameSnapshot(const std::filesystem::path& out, const std::string& unfinished,
                             const std::string& name);

} // namespace vantro
