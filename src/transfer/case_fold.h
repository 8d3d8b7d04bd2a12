#pragma once

#include <string>
#include <string_view>

namespace vantro {

// The name as a filesystem that ignores case compares it: every letter in
// lower case, Unicode letters too. Bytes that are not UTF-8 stay as they are.
std::string foldCase(std::string_view name);

} // namespace vantro
