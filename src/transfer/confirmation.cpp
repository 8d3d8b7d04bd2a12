/*
 * Builds the variable texts of the two overwrite questions and turns a pressed button's index into
 * an answer.
 */
#include "confirmation.h"

namespace vantro {

std::string folderQuestionText(const std::string& shownRelativePath)
{
    return "このフォルダには既に'" + shownRelativePath + "'フォルダが既に存在します。";
}

std::string stampLine(const std::string& stamp)
{
    return "更新日時: " + stamp;
}

FolderAnswer folderAnswerOf(int button)
{
    switch (button) {
    case FOLDER_YES: return FolderAnswer::Yes;
    case FOLDER_ALL: return FolderAnswer::All;
    case FOLDER_NO: return FolderAnswer::No;
    default: return FolderAnswer::Cancel;
    }
}

// The two button sets are not interchangeable: index 4 is IfNewer here but Cancel in
// folderAnswerOf. FILE_CANCEL takes the default too.
FileAnswer fileAnswerOf(int button)
{
    switch (button) {
    case FILE_YES: return FileAnswer::Yes;
    case FILE_ALL: return FileAnswer::All;
    case FILE_NO: return FileAnswer::No;
    case FILE_IF_NEWER: return FileAnswer::IfNewer;
    default: return FileAnswer::Cancel;
    }
}

} // namespace vantro
