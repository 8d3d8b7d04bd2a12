#pragma once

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

} // namespace vantro
