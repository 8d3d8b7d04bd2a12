#include "case_twins.h"

#include "case_fold.h"

#include <unordered_map>

namespace vantro {
namespace {

// For each file of a listing, the earlier file whose name differs from its
// own only by case (a.txt for A.txt), or -1.
std::vector<long> earlierCaseTwins(const std::vector<fso::FileEntry>& files)
{
    std::vector<long> twins(files.size(), -1);
    std::unordered_map<std::string, long> first;
    first.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto [it, inserted] = first.try_emplace(foldCase(files[i].name), static_cast<long>(i));
        if (!inserted)
            twins[i] = it->second;
    }
    return twins;
}

} // namespace

CaseTwinGuard::CaseTwinGuard(const FolderPair& folder, const std::vector<fso::FileEntry>& files,
                             StepExecutor& executor)
    : folder_(folder), files_(files), executor_(executor), twins_(earlierCaseTwins(files))
{
}

bool CaseTwinGuard::collides(std::size_t index, const fso::Place& dest)
{
    if (folder_.meetsCaseTwin && !settled_ && !settle())
        return false;
    if (folder_.meetsCaseTwin && executor_.exists(folder_, dest.name))
        return true;
    // Each pair is the filesystem's to answer: one that tells ǅ from Ǆ may
    // still take ǆ for Ǆ, so no answer stands for the rest of the folder.
    const long twin = twins_[index];
    if (twin < 0)
        return false;
    if (!settle())
        return false;
    return executor_.oneEntry(folder_, dest.name, files_[static_cast<std::size_t>(twin)].name);
}

bool CaseTwinGuard::settle()
{
    settled_ = true;
    cancelled_ = !executor_.settle();
    return !cancelled_;
}

void SiblingDestinations::notice(const FolderPair& parent, const std::string& name, FolderPair& folder,
                                 StepExecutor& executor)
{
    folder.meetsCaseTwin = parent.meetsCaseTwin;
    const std::optional<fso::FolderIdentity> identity = folder.dest ? fso::identityOf(*folder.dest) : std::nullopt;
    const bool sameFolder = identity && !identities_.insert(*identity).second;
    const bool foldedTwin = !foldedNames_.insert(foldCase(name)).second;
    if (sameFolder || (foldedTwin && !executor.listedAsSpelt(parent, name)))
        folder.meetsCaseTwin = true;
}

} // namespace vantro
