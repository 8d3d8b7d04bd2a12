#include "file_system_detail.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace vantro::fso {
namespace {

// Hidden temporaries are ".vantro-" and 16 hex digits and ".tmp": a pattern
// no user file is likely to share, and the one removeLeftoverTemporaries
// looks for.
constexpr char kTempPrefix[] = ".vantro-";
constexpr char kTempSuffix[] = ".tmp";
constexpr std::size_t kTempDigits = 16;

} // namespace

std::string randomTempName()
{
    thread_local std::mt19937_64 generator{std::random_device{}()};
    char name[40];
    std::snprintf(name, sizeof name, "%s%016llx%s", kTempPrefix, static_cast<unsigned long long>(generator()),
                  kTempSuffix);
    return name;
}

bool isTempName(const char* name)
{
    const std::size_t prefix = sizeof kTempPrefix - 1;
    const std::size_t suffix = sizeof kTempSuffix - 1;
    if (std::strlen(name) != prefix + kTempDigits + suffix || std::strncmp(name, kTempPrefix, prefix) != 0
        || std::strcmp(name + prefix + kTempDigits, kTempSuffix) != 0)
        return false;
    return std::all_of(name + prefix, name + prefix + kTempDigits,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace vantro::fso
