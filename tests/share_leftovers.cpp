/*
 * Walks OUT as the server holds it and tells what is not a finished copy. Each entry gets at most
 * one verdict, from the first test that fits, so a temporary is not also called incomplete. An
 * empty list means that the walk reached its end and found nothing wrong, which lets a test ask
 * again until it is empty.
 */
#include "share_leftovers.h"

#include "test_support.h"

#include <sys/stat.h>

namespace vantro::test {

bool isSecondHiddenName(const fs::path& path)
{
    struct stat st {};
    // The link count tells the two kinds of hidden name apart: above one, the file has another
    // name as well.
    return path.filename().native().starts_with(".fuse_hidden") && ::lstat(path.c_str(), &st) == 0
           && st.st_nlink > 1;
}

std::vector<std::string> leftBehind(const fs::path& servedOut, const fs::path& src)
{
    std::vector<std::string> wrong;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(servedOut, error); !error && entry != fs::end(entry);
         entry.increment(error)) {
        const fs::path relative = entry->path().lexically_relative(servedOut);
        std::error_code looked;
        // A folder that vanishes between the two questions sets the error and is not reported.
        if (entry->is_directory(looked) && fs::is_empty(entry->path(), looked) && !looked)
            wrong.push_back("empty folder " + relative.native());
        else if (isHiddenTemporary(relative.filename().native()))
            wrong.push_back("temporary " + relative.native());
        else if (isSecondHiddenName(entry->path()))
            wrong.push_back("second name " + relative.native());
        else if (entry->is_regular_file(looked) && readFile(entry->path()) != readFile(src / relative))
            wrong.push_back("incomplete " + relative.native());
    }
    // Without this entry a walk broken off halfway would pass for a good result.
    if (error)
        wrong.push_back("changing while listed: " + error.message());
    return wrong;
}

std::size_t namedCopiesIn(const fs::path& servedOut)
{
    std::size_t named = 0;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(servedOut, error); !error && entry != fs::end(entry);
         entry.increment(error))
        named += entry->is_regular_file() && !isHiddenTemporary(entry->path().filename().native())
                 && !entry->path().filename().native().starts_with(".fuse_hidden");
    return named;
}

} // namespace vantro::test
