#pragma once

#include <string>

namespace vantro {

// The fixed texts of the two questions, as their windows show them. An
// ampersand marks the access key of a button.
inline constexpr char kFolderQuestionTitle[] = "フォルダの上書きの確認";
inline constexpr char kFolderQuestionLine1[] =
    "現在のフォルダのファイルと移動またはコピーしようとしているフォルダのファイルが同じ";
inline constexpr char kFolderQuestionLine2[] = "名前の場合、新しいファイルで上書きされます。フォルダを移動またはコピーしますか？";
inline constexpr char kFileQuestionTitle[] = "ファイルの上書きの確認";
inline constexpr char kFileQuestionLine0[] = "現在のフィル";
inline constexpr char kFileQuestionLine3[] = "に次の新しいファイルを上書きしますか？";
inline constexpr char kYesCaption[] = "はい(&Y)";
inline constexpr char kAllCaption[] = "すべて上書き(&A)";
inline constexpr char kNoCaption[] = "いいえ（&N)";
inline constexpr char kCancelCaption[] = "キャンセル";
inline constexpr char kIfNewerCaption[] = "日付が新しければ上書き";

// The buttons of the folder question, by index.
enum FolderButton { FOLDER_YES = 0, FOLDER_ALL = 1, FOLDER_NO = 2, FOLDER_CANCEL = 3 };

// The buttons of the file question.
enum FileButton { FILE_YES = 0, FILE_ALL = 1, FILE_NO = 2, FILE_CANCEL = 3, FILE_IF_NEWER = 4 };

// What a question's answer tells the run. "All" also answers the later
// questions of its kind; "if newer" decides every existing file of the run
// by the two time stamps. A window closed without a button is a cancel.
enum class FolderAnswer { Yes, All, No, Cancel };
enum class FileAnswer { Yes, All, No, Cancel, IfNewer };

// "このフォルダには既に'a/b'フォルダが既に存在します。" for the folder shown as a/b.
std::string folderQuestionText(const std::string& shownRelativePath);
// "更新日時: " and a file's time stamp text, as the file question shows it.
std::string stampLine(const std::string& stamp);

// The answer of a button; any other index is a cancel.
FolderAnswer folderAnswerOf(int button);
FileAnswer fileAnswerOf(int button);

} // namespace vantro
