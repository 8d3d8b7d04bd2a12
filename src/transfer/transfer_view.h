#pragma once

#include "confirmation.h"

#include <cstdint>
#include <string>

namespace vantro {

// The facts of the folder question: a destination folder exists already.
// Paths are bytes, as the file system gives them.
struct FolderQuestion {
    std::string relativePath;  // below IN and OUT ("a/b")
    std::string sourcePath;
    std::string destPath;
};

// One side of the file question.
struct FileFacts {
    std::string path;
    std::int64_t size = -1;  // -1 where it could not be read
    std::string stamp;       // its modification time as a time stamp text; empty where unreadable
};

// The facts of the file question: a destination file exists already.
struct FileQuestion {
    std::string name;
    FileFacts source;  // the file that would replace it
    FileFacts dest;    // the file that is there
};

// All that the transfer core needs of its front end: the main window and
// its two questions, or the terminal. It is told facts and figures, and
// makes its own texts of them. Every call comes from the run's thread.
class TransferView {
public:
    virtual ~TransferView() = default;

    // The count has reached a folder of IN.
    virtual void countingFolder(const std::string& path) = 0;
    // The path in hand: a folder the walk enters, or a file it has handled.
    virtual void pathInHand(const std::string& path) = 0;
    // The share of the counted files handled so far, rounded up (see
    // percentHandled); told after each file, and after a folder answered no.
    virtual void percentHandled(int percent) = 0;

    // An event point of the run: a view on the run's own thread lets its
    // pending events be handled here (the cancel button, a close request).
    virtual void processEvents() = 0;

    // Shows the question and returns its answer; the run waits meanwhile.
    virtual FolderAnswer askFolderQuestion(const FolderQuestion& question) = 0;
    virtual FileAnswer askFileQuestion(const FileQuestion& question) = 0;
};

} // namespace vantro
