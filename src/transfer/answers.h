#pragma once

// Who answers the walk's questions about what exists at the destination:
// the view, which asks the user, or a policy, which answers at once.

#include "confirmation.h"
#include "run_types.h"
#include "transfer_view.h"

#include <functional>
#include <memory>

namespace vantro {

class StepExecutor;

class Answers {
public:
    virtual ~Answers() = default;
    virtual FolderAnswer folder(const FolderQuestion& question) = 0;
    // The question's facts are read only where they are shown.
    virtual FileAnswer file(const std::function<FileQuestion()>& question) = 0;
};

// The policy of --existing: skip, all or newer answer at once, as the
// window's buttons would, and an existing folder is entered.
std::unique_ptr<Answers> policyAnswers(ExistingPolicy policy);

// The view asks. A question comes only once everything decided before it has
// been shown and has its name, so that the window stands where the question
// is about and a cancel there leaves that done; after a cancel meanwhile it
// is not asked, and the cancel stands.
std::unique_ptr<Answers> viewAnswers(TransferView& view, StepExecutor& executor, const CancelToken& cancel);

// A dry run cannot know what the user would answer: it tells each question
// (asked), enters an existing folder and leaves an existing file alone.
std::unique_ptr<Answers> toldAnswers(std::function<void(const std::string& sourcePath)> asked);

} // namespace vantro
