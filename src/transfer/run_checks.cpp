/*
 * Checks the IN and OUT folders in a fixed order, stopping at the first problem, and words the
 * messages for a refusal and for a run's end. The FolderRefusal from checkRunFolders selects the
 * text in refusalText, which refusalWithFolders extends with the paths concerned.
 */
#include "run_checks.h"

#include "file_system_object.h"

#include <sys/stat.h>

namespace vantro {
namespace {

// Whether something that is not a folder is there, its link followed.
bool existsAsOther(const std::filesystem::path& path)
{
    struct stat st;
    // Where stat fails, as on a dangling link, this is false and the caller reports the folder as
    // missing.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

} // namespace

FolderRefusal checkRunFolders(const std::filesystem::path& in, const std::filesystem::path& out)
{
    if (!fso::isFolder(in))
        return existsAsOther(in) ? FolderRefusal::InNotAFolder : FolderRefusal::InMissing;
    // This comes before the look at OUT itself: OutMissing may lead to OUT being created, which
    // must not happen inside IN.
    if (fso::isSameOrInside(out, in))
        return FolderRefusal::OutInsideIn;
    if (!fso::isFolder(out))
        return existsAsOther(out) ? FolderRefusal::OutNotAFolder : FolderRefusal::OutMissing;
    return FolderRefusal::None;
}

std::string refusalText(FolderRefusal refusal)
{
    switch (refusal) {
    case FolderRefusal::None: return {};
    case FolderRefusal::InMissing: return "INフォルダが存在しません。";
    case FolderRefusal::InNotAFolder: return "INはフォルダではありません。";
    case FolderRefusal::OutInsideIn: return "OUTフォルダがINフォルダと同じか、その中にあります。";
    case FolderRefusal::OutMissing: return "OUTフォルダが存在しません。";
    case FolderRefusal::OutNotAFolder: return "OUTはフォルダではありません。";
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new enumerator has no case.
    return {};
}

std::string refusalWithFolders(FolderRefusal refusal, const std::filesystem::path& in,
                               const std::filesystem::path& out,
                               const std::function<std::string(const std::string&)>& shownPath)
{
    const auto folderLine = [&shownPath](const char* which, const std::filesystem::path& path) {
        return std::string("\n") + which + ": " + shownPath(path.native());
    };
    switch (refusal) {
    case FolderRefusal::None: return {};
    case FolderRefusal::InMissing:
    case FolderRefusal::InNotAFolder: return refusalText(refusal) + folderLine("IN", in);
    case FolderRefusal::OutInsideIn: return refusalText(refusal) + folderLine("IN", in) + folderLine("OUT", out);
    case FolderRefusal::OutMissing:
    case FolderRefusal::OutNotAFolder: return refusalText(refusal) + folderLine("OUT", out);
    }
    return {};
}

std::string finalMessageText(bool cancelled, const FailureLog& failures)
{
    std::string text = cancelled ? "処理をキャンセルしました。" : "処理を完了しました。";
    // The failure line follows either opening, so a cancelled run reports its failures too.
    if (!failures.empty())
        text += "\n処理できなかった項目が " + std::to_string(failures.totalCount()) + " 件あります。";
    return text;
}

std::string omittedFailuresText(std::size_t count)
{
    return "ほか " + std::to_string(count) + " 件は省略しました。";
}

} // namespace vantro
