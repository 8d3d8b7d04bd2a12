/*
 * Gives three ways to answer when a file or folder already exists at the destination, all behind
 * one interface. The policy and the dry run return fixed answers, while the interactive one calls
 * the view only once the executor has settled and the token is not cancelled. File questions
 * arrive as a callable, so the policy, which needs no facts, never gathers them.
 */
#include "answers.h"

#include "walk_steps.h"

#include <utility>

namespace vantro {
namespace {

class PolicyAnswers : public Answers {
public:
    explicit PolicyAnswers(ExistingPolicy policy) : policy_(policy) {}

    FolderAnswer folder(const FolderQuestion&) override { return FolderAnswer::All; }

    FileAnswer file(const std::function<FileQuestion()>&) override
    {
        switch (policy_) {
        case ExistingPolicy::Skip:
        case ExistingPolicy::Changed: return FileAnswer::No;  // a mirror decides by itself, in a copy
        case ExistingPolicy::All: return FileAnswer::All;
        case ExistingPolicy::Newer: return FileAnswer::IfNewer;
        case ExistingPolicy::Ask: break;
        }
        // Ask ends up here: a policy has nobody to ask, so it answers Cancel rather than choosing
        // to overwrite or skip.
        return FileAnswer::Cancel;
    }

private:
    const ExistingPolicy policy_;
};

class ViewAnswers : public Answers {
public:
    ViewAnswers(TransferView& view, StepExecutor& executor, const CancelToken& cancel)
        : view_(view), executor_(executor), cancel_(cancel)
    {
    }

    FolderAnswer folder(const FolderQuestion& question) override
    {
        return readyToAsk() ? view_.askFolderQuestion(question) : FolderAnswer::Cancel;
    }

    FileAnswer file(const std::function<FileQuestion()>& question) override
    {
        const FileQuestion facts = question();
        return readyToAsk() ? view_.askFileQuestion(facts) : FileAnswer::Cancel;
    }

private:
    // What was decided before has its name by then, so that a cancel in
    // the question leaves it done.
    bool readyToAsk() { return executor_.settle() && !cancel_.cancelled(); }

    // Borrowed, not owned: all three must outlive this object.
    TransferView& view_;
    StepExecutor& executor_;
    const CancelToken& cancel_;
};

class ToldAnswers : public Answers {
public:
    explicit ToldAnswers(std::function<void(const std::string&)> asked) : asked_(std::move(asked)) {}

    FolderAnswer folder(const FolderQuestion& question) override
    {
        asked_(question.sourcePath);
        // Yes covers this folder only; All would also answer the later folder questions, which
        // would then not be told.
        return FolderAnswer::Yes;
    }

    FileAnswer file(const std::function<FileQuestion()>& question) override
    {
        asked_(question().source.path);
        return FileAnswer::No;
    }

private:
    // Must hold a callable: an empty one throws std::bad_function_call at the first question.
    std::function<void(const std::string&)> asked_;
};

} // namespace

std::unique_ptr<Answers> policyAnswers(ExistingPolicy policy)
{
    return std::make_unique<PolicyAnswers>(policy);
}

std::unique_ptr<Answers> viewAnswers(TransferView& view, StepExecutor& executor, const CancelToken& cancel)
{
    return std::make_unique<ViewAnswers>(view, executor, cancel);
}

std::unique_ptr<Answers> toldAnswers(std::function<void(const std::string& sourcePath)> asked)
{
    return std::make_unique<ToldAnswers>(std::move(asked));
}

} // namespace vantro
