/*
 * Turns counts of files or bytes into a whole percentage and pads it to three digits for display.
 */
#include "progress_texts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vantro {

std::optional<int> percentOf(std::int32_t remainingFiles, std::int32_t totalFiles)
{
    if (totalFiles == 0)
        return std::nullopt;
    const double remainingShare = static_cast<double>(remainingFiles) / totalFiles * 100.0;
    return 100 - static_cast<int>(std::floor(remainingShare));
}

std::optional<int> percentOfBytes(std::int64_t handledBytes, std::int64_t totalBytes)
{
    if (totalBytes <= 0)
        return std::nullopt;
    const double remainingShare = static_cast<double>(totalBytes - handledBytes) / totalBytes * 100.0;
    // With 1000 bytes counted and 1005 handled, the share left is -0.5, floored to -1; the
    // resulting 101 is cut to 100.
    return std::clamp(100 - static_cast<int>(std::floor(remainingShare)), 0, 100);
}

std::string percentText(int percent)
{
    char text[16];
    std::snprintf(text, sizeof text, "%03d%%", percent);
    return text;
}

} // namespace vantro
