#pragma once

// One run at a time per destination folder. A run holds an flock on the
// folder it writes into for as long as it runs; the kernel lets go of it
// when the process ends, however it ends, so that no lock outlives a run
// that was killed.

#include <filesystem>
#include <string>

namespace vantro {

inline constexpr char kOutInUseText[] = "別の実行がOUTフォルダを使用中です。";

enum class LockOutcome {
    Held,    // this run holds the folder (or its filesystem keeps no locks)
    InUse,   // another run holds it
    Failed,  // the folder cannot be opened
};

class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Tries once, without waiting.
    LockOutcome tryToTake(const std::filesystem::path& folder);
    bool held() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};

// Takes the lock of a folder held open as a descriptor, without waiting:
// false when another run holds it. A filesystem that keeps no locks has
// nobody to hold them: true.
bool lockOpenFolder(int fd);

} // namespace vantro
