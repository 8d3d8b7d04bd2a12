#pragma once

#include <filesystem>
#include <string>

namespace vantro {

// A path as text for the window: its bytes as UTF-8, with each byte that is
// not part of a valid UTF-8 sequence shown as U+FFFD. For display only.
std::string displayText(const std::filesystem::path& path);
std::string displayText(const std::string& pathBytes);

// The length of the valid UTF-8 sequence that starts at text[i], or 0.
std::size_t validSequenceLength(const std::string& text, std::size_t i);

} // namespace vantro
