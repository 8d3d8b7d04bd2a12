/*
 * Runs one transfer on its own thread, or on the caller's when no thread can be started. An
 * exception from the transfer is caught and kept for thrown().
 */
#include "transfer_run.h"

#include "tree_transfer.h"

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

void TransferRun::start(std::function<void()> afterCount, std::function<void()> onEnded)
{
    auto body = [this, afterCount = std::move(afterCount), onEnded = std::move(onEnded)] {
        try {
            Module1::countAndCopyTree(in_, out_, options_, cancel_, result_, view_, afterCount);
        } catch (...) {
            thrown_ = std::current_exception();
        }
        // Set after thrown_, so whoever sees ended() true can read the exception.
        ended_ = true;
        if (onEnded)
            onEnded();
    };
    try {
        // Passes a copy, so body is still whole for the call below.
        thread_ = std::thread(body);
    } catch (const std::system_error&) {
        body();
    }
}

void TransferRun::wait()
{
    if (thread_.joinable())
        thread_.join();
}

} // namespace vantro
