#pragma once

#include "failure_log.h"
#include "run_types.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vantro {

// Tells what became of each item in the order the walk decided them,
// whichever thread ended it: a copy ends on a worker or when its batch is
// named, a skip at once. Each item is told once those before it have been,
// so the log reads as the walk went, and only once it took effect: a copy
// when its name is on the disk, a moved file when its source is gone. What
// a stopped run abandoned is told as nothing.
class ItemsInOrder {
public:
    using Ticket = std::uint64_t;

    // Tells into the result's counts, journal and failure list.
    explicit ItemsInOrder(RunResult& result) : result_(result) {}
    // Tells what is left, as tellRest: a run left by a throw still tells
    // what it did, once its workers and batches have ended.
    ~ItemsInOrder();
    ItemsInOrder(const ItemsInOrder&) = delete;
    ItemsInOrder& operator=(const ItemsInOrder&) = delete;

    // On the walk's thread: the place of the next item.
    Ticket reserve();

    // From any thread: how the item ended.
    void done(Ticket ticket, ItemOutcome outcome, std::string path);
    void failed(Ticket ticket, TransferFailure failure);
    // The same without a path to build: what tells that memory ran out
    // allocates nothing here.
    void failed(Ticket ticket, FailedStep step, std::string path, std::error_code error);
    void nothing(Ticket ticket);
    // From any thread, before done(): what the item's outcome leaves out,
    // told right after it, as a failure of its own.
    void note(Ticket ticket, TransferFailure note);

    // On the walk's thread: tells every item whose turn has come.
    void tellReady();
    // Once nothing of the run can end an item any more: tells the rest, an
    // item that never ended as nothing.
    void tellRest();

private:
    struct Item {
        enum class State { Pending, Done, Failed, Nothing } state = State::Pending;
        ItemOutcome outcome = ItemOutcome::Skipped;
        std::string path;
        std::optional<TransferFailure> failure;  // or, for one done, its note
        // One failed without a failure of its own: its step, path and error.
        FailedStep failedStep = FailedStep::CopyFile;
        std::error_code error;
    };

    Item& itemLocked(Ticket ticket);
    void tell(bool rest);
    bool takeReady(bool rest);
    void tellOne(const Item& item);

    RunResult& result_;
    std::mutex mutex_;
    std::deque<Item> items_;  // from the oldest not yet told on
    Ticket first_ = 0;        // the ticket of items_.front()
    std::vector<Item> ready_;  // the walk's thread's
};

} // namespace vantro
