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
        } catch (const std::bad_alloc&) {
            result_.failures.record(FailedStep::CopyFile, in_.native(), std::make_error_code(std::errc::not_enough_memory));
        } catch (...) {
            thrown_ = std::current_exception();
        }
        ended_ = true;
        if (onEnded)
            onEnded();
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
