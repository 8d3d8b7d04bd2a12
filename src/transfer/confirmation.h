#pragma once

namespace vantro {

// The buttons of the folder question, by index, and what each stores in the
// transfer state when pressed.
enum FolderButton { FOLDER_YES = 0, FOLDER_ALL = 1, FOLDER_NO = 2, FOLDER_CANCEL = 3 };
void applyFolderButton(int index);

// The buttons of the file question.
enum FileButton { FILE_YES = 0, FILE_ALL = 1, FILE_NO = 2, FILE_CANCEL = 3, FILE_IF_NEWER = 4 };
void applyFileButton(int index);

} // namespace vantro
