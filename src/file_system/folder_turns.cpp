#include "folder_turns.h"

#include <utility>

namespace vantro::fso {
namespace {

// A stop is not told to the waiters: they look this often. Each change they
// wait for is a round trip of a millisecond or more.
constexpr auto kStopLook = std::chrono::milliseconds(5);

} // namespace

FolderTurns::FolderTurns(std::function<bool()> stopped) : stopped_(std::move(stopped)) {}

FolderTurns::Turn::Turn(Turn&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)), folder_(other.folder_), given_(std::exchange(other.given_, false))
{
}

FolderTurns::Turn::~Turn()
{
    if (turns_ && given_)
        turns_->give(folder_);
}

FolderTurns::Turn FolderTurns::take(const OpenFolder& folder)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopped_())
            return {this, &folder, false};
        if (taken_.insert(&folder).second)
            return {this, &folder, true};
        given_.wait_for(lock, kStopLook);
    }
}

FolderTurns::Turn takeTurn(FolderTurns* turns, const OpenFolder& folder)
{
    return turns ? turns->take(folder) : FolderTurns::Turn{nullptr, &folder, true};
}

void FolderTurns::give(const OpenFolder* folder)
{
    {
        std::lock_guard lock(mutex_);
        taken_.erase(folder);
    }
    given_.notify_all();
}

} // namespace vantro::fso
