#pragma once

// Cases of a table print as their name in test listings and failure reports
// ("GetParam() = copy_into_existing") rather than as the bytes of a struct.

#include <concepts>
#include <ostream>
#include <string>

namespace vantro::test {
namespace {

template <typename Case>
concept NamedCase = requires(const Case& c) {
    { c.name } -> std::convertible_to<std::string>;
};

template <typename Case>
concept ScenarioCase = requires(const Case& c) {
    { c.scenario } -> std::convertible_to<std::string>;
};

template <NamedCase Case>
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

template <ScenarioCase Case>
    requires(!NamedCase<Case>)
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.scenario;
}

} // namespace
} // namespace vantro::test
