#pragma once

// What a stopped run leaves in OUT on a share, as the server holds it.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace vantro::test {

// Folders that hold nothing, hidden temporaries, second hidden names of
// copies and files whose content is not their source's. The closing
// process may still be removing folders meanwhile: a listing that changed
// under the look says so, and is to be looked at again.
std::vector<std::string> leftBehind(const std::filesystem::path& servedOut, const std::filesystem::path& src);

// Copies that have their names.
std::size_t namedCopiesIn(const std::filesystem::path& servedOut);

// FUSE's name for a file removed while open, until it is closed; one that
// is also another name's file was a copy's temporary name.
bool isSecondHiddenName(const std::filesystem::path& path);

} // namespace vantro::test
