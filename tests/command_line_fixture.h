#pragma once

// What the tests of the program started with arguments share: the program,
// the fixture with its pair of folders, and the names of their table cases.

#include "child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace vantro::test {
using support::ChildResult;
using support::TerminalChild;
using support::runChild;
using support::occurrences;

using Tree = std::map<std::string, std::string>;

inline const fs::path kProgram = VANTRO_PROGRAM;

inline constexpr std::time_t kOld = 1'600'000'000;
inline constexpr std::time_t kMiddle = 1'700'000'000;
inline constexpr std::time_t kNew = 1'800'000'000;

// A transfer test that starts the program on its folders.
class CommandLine : public TransferTest {
protected:
    std::vector<std::string> pair(const std::vector<std::string>& more = {}) const
    {
        std::vector<std::string> args = {"--in", src.native(), "--out", dst.native()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // OUT holds an older copy of older.txt and sub/older.txt and a newer one
    // of newer.txt; fresh.txt and sub/fresh.txt are not there yet.
    void writeOlderAndNewer()
    {
        for (const char* name : {"older.txt", "newer.txt", "fresh.txt", "sub/older.txt", "sub/fresh.txt"})
            writeFile(name, "in", kMiddle);
        writeFile("older.txt", "out", kOld, dst);
        writeFile("sub/older.txt", "out", kOld, dst);
        writeFile("newer.txt", "out", kNew, dst);
    }
};

// A table case's name, as its test's name.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

} // namespace vantro::test
