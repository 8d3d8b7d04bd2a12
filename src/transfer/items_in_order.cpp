/*
 * Keeps a queue of outcomes that threads may fill in any order and reports them to the run's
 * result in ticket order. reserve() appends a pending item, done(), failed() or nothing() settles
 * it, and tell() drains the settled front, so one pending item holds back those behind it. The
 * mutex guards the queue but is not held while the result is written.
 */
#include "items_in_order.h"

#include <new>
#include <utility>

namespace vantro {

ItemsInOrder::~ItemsInOrder()
{
    try {
        tellRest();
    } catch (...) {
        // Out of memory even now: what could not be told is not told.
    }
}

ItemsInOrder::Ticket ItemsInOrder::reserve()
{
    std::lock_guard lock(mutex_);
    items_.emplace_back();
    // With first_ at 5 and three items queued, the newest gets ticket 7.
    return first_ + items_.size() - 1;
}

ItemsInOrder::Item& ItemsInOrder::itemLocked(Ticket ticket)
{
    // The caller holds mutex_, and the ticket must not have been taken out yet, or the subtraction
    // wraps.
    return items_[static_cast<std::size_t>(ticket - first_)];
}

void ItemsInOrder::done(Ticket ticket, ItemOutcome outcome, std::string path)
{
    std::lock_guard lock(mutex_);
    Item& item = itemLocked(ticket);
    item.state = Item::State::Done;
    item.outcome = outcome;
    item.path = std::move(path);
}

void ItemsInOrder::failed(Ticket ticket, TransferFailure failure)
{
    std::lock_guard lock(mutex_);
    Item& item = itemLocked(ticket);
    item.state = Item::State::Failed;
    item.failure = std::move(failure);
}

void ItemsInOrder::failed(Ticket ticket, FailedStep step, std::string path, std::error_code error)
{
    std::lock_guard lock(mutex_);
    Item& item = itemLocked(ticket);
    item.state = Item::State::Failed;
    // tellOne() prefers a stored failure, so an earlier note would hide the step and error set
    // here.
    item.failure.reset();
    item.failedStep = step;
    item.path = std::move(path);
    item.error = error;
}

void ItemsInOrder::note(Ticket ticket, TransferFailure note)
{
    std::lock_guard lock(mutex_);
    itemLocked(ticket).failure = std::move(note);
}

void ItemsInOrder::nothing(Ticket ticket)
{
    std::lock_guard lock(mutex_);
    itemLocked(ticket).state = Item::State::Nothing;
}

void ItemsInOrder::tellReady()
{
    tell(false);
}

void ItemsInOrder::tellRest()
{
    tell(true);
}

void ItemsInOrder::tell(bool rest)
{
    while (takeReady(rest)) {
        for (const Item& item : ready_)
            tellOne(item);
        ready_.clear();
    }
}

// Moves the items whose turn has come to ready_, as many as it has room
// for: short of memory, a few at a time. False when none has come.
bool ItemsInOrder::takeReady(bool rest)
{
    std::lock_guard lock(mutex_);
    try {
        while (!items_.empty() && (rest || items_.front().state != Item::State::Pending)) {
            // Pushed before popped: if ready_ cannot grow, the item is still at the front of the
            // queue.
            ready_.push_back(std::move(items_.front()));
            items_.pop_front();
            ++first_;
        }
    } catch (const std::bad_alloc&) {
        // Items already moved can be told, and clearing ready_ keeps its capacity for the next
        // round. With none moved there is no progress to make.
        if (ready_.empty())
            throw;
    }
    return !ready_.empty();
}

void ItemsInOrder::tellOne(const Item& item)
{
    if (item.state == Item::State::Done)
        result_.noteDone(item.outcome, item.path);
    // Pending and Nothing items match no branch and leave no trace.
    if (item.state == Item::State::Done && item.failure)
        result_.failures.record(item.failure->step, item.failure->path, item.failure->error);
    else if (item.state == Item::State::Failed && item.failure)
        result_.failures.record(item.failure->step, item.failure->path, item.failure->error);
    else if (item.state == Item::State::Failed)
        result_.failures.record(item.failedStep, item.path, item.error);
}

} // namespace vantro
