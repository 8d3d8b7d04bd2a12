// The command line with a hook that spoils every copy named "corrupt*"
// between its write and its read-back, for the tests of --verify. The
// shipped program has no such hook.

#include "command_line_run.h"
#include "file_system_object.h"

#include <string>

#include <unistd.h>

int main(int argc, char* argv[])
{
    vantro::fso::setVerifyTamperForTesting([](int fd, const std::string& name) {
        char byte = 0;
        if (name.starts_with("corrupt") && ::pread(fd, &byte, 1, 0) == 1) {
            byte = static_cast<char>(~byte);
            [[maybe_unused]] const ssize_t written = ::pwrite(fd, &byte, 1, 0);
        }
    });
    return vantro::cli::commandLineMain(argc, argv);
}
