#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace vantro::fso {

class OpenFolder;

// The changes to one folder's entries (a temporary name made, a copy named)
// one at a time, where each is a round trip (FUSE, a share). The kernel holds
// the folder's lock for the whole trip, so workers in one folder take turns
// there anyway; but a worker queued in the kernel cannot be called back, and
// a stop would wait for every queued change, each a round trip. Queued here
// instead, a worker that a stop finds without its turn gives up its file at
// once, and a stop waits for one change a folder at most.
class FolderTurns {
public:
    explicit FolderTurns(std::function<bool()> stopped);
    FolderTurns(const FolderTurns&) = delete;
    FolderTurns& operator=(const FolderTurns&) = delete;

    // Held while one change is made in its folder.
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        ~Turn();
        // False where the run is stopping: the change is not to be made.
        explicit operator bool() const { return given_; }

    private:
        friend class FolderTurns;
        friend Turn takeTurn(FolderTurns* turns, const OpenFolder& folder);
        Turn(FolderTurns* turns, const OpenFolder* folder, bool given)
            : turns_(turns), folder_(folder), given_(given)
        {
        }
        FolderTurns* turns_;
        const OpenFolder* folder_;
        bool given_;
    };

    // Waits for the folder's turn. None once the run is stopping, also
    // where nobody else is in the folder: a change not yet begun is left
    // undone.
    Turn take(const OpenFolder& folder);

private:
    void give(const OpenFolder* folder);

    std::function<bool()> stopped_;
    std::mutex mutex_;
    std::condition_variable given_;
    std::unordered_set<const OpenFolder*> taken_;
};

// The folder's turn where its changes take turns; elsewhere given at once.
FolderTurns::Turn takeTurn(FolderTurns* turns, const OpenFolder& folder);

} // namespace vantro::fso
