#pragma once

#include <string>

namespace vantro {

// One trailing separator goes, except from the root "/": "a/b/" is "a/b".
// For the bytes of a path and for the text of a path box alike.
template <typename Text>
Text withoutTrailingSeparator(Text path)
{
    if (path.size() > 1 && path.back() == '/')
        path.resize(path.size() - 1);
    return path;
}

// folder + "/" + name, without doubling the separator of the root "/". A
// plain string: a walk makes two for every file, and a path would split
// each into its components.
inline std::string childPath(const std::string& folder, const std::string& name)
{
    std::string path = folder;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

} // namespace vantro
