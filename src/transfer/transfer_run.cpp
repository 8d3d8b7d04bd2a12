#include "transfer_run.h"

#include "tree_transfer.h"

#include <new>
#include <system_error>
#include <utility>

namespace vantro {

TransferRun::TransferRun(std::filesystem::path in, std::filesystem::path out, RunOptions options, TransferView& view)
    : in_(std::move(in)), out_(std::move(out)), options_(options), view_(view)
{
}

TransferRun::~TransferRun()
{
    // Without the cancel, wait would block until the whole transfer was done.
    cancel();
    wait();
}

void TransferRun::listen(RunJournal* journal, std::function<void(const TransferFailure&)> onFailure)
{
    result_.journal = journal;
    result_.failures.setListener(std::move(onFailure));
}

// Where memory is so short that even the failure cannot be kept, the run
// still ends, as one that ran out of memory.
void TransferRun::recordOutOfMemory() noexcept
{
    try {
        result_.failures.record(FailedStep::CopyFile, in_.native(), std::make_error_code(std::errc::not_enough_memory));
    } catch (const std::bad_alloc&) {
        thrown_ = std::current_exception();
    }
}

// Whoever waits for the end must hear of it, or it waits for ever; a front
// end that cannot be told for lack of memory has nothing better to do.
void TransferRun::tellEnded(const std::function<void()>& onEnded) noexcept
{
    try {
        if (onEnded)
            onEnded();
    } catch (...) {
    }
}

void TransferRun::start(std::function<void()> afterCount, std::function<void()> onEnded)
{
    auto body = [this, afterCount = std::move(afterCount), onEnded = std::move(onEnded)] {
        try {
            Module1::countAndCopyTree(in_, out_, options_, cancel_, result_, view_, afterCount);
        } catch (const std::bad_alloc&) {
            recordOutOfMemory();
        } catch (...) {
            thrown_ = std::current_exception();
        }
        ended_ = true;
        tellEnded(onEnded);
    };
    // The walk goes one call deeper for each level of the tree.
    if (!thread_.start(body, walkStackBytes()))
        body();
}

void TransferRun::wait()
{
    thread_.join();
}

} // namespace vantro
