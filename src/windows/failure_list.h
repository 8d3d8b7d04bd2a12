#pragma once

#include <QString>

class QMessageBox;

namespace vantro {

// The failure list behind a message box's details button, made usable for
// up to thousands of lines: it opens about kShownLines lines tall and wide
// enough for a path, the box can then be resized, and two buttons under the
// list copy it whole or save it to a file. The message itself stays as the
// box draws it.
void makeDetailsUsable(QMessageBox& box);

inline constexpr int kShownLines = 20;
inline constexpr int kShownColumns = 72;

inline constexpr char kCopyListCaption[] = "一覧をコピー(&C)";
inline constexpr char kSaveListCaption[] = "一覧を保存(&S)...";
inline constexpr char kSaveListTitle[] = "一覧の保存先を指定して下さい";
inline constexpr char kListFileName[] = "処理できなかった項目.txt";
inline constexpr char kListNotSavedText[] = "一覧を保存できませんでした。";

} // namespace vantro
