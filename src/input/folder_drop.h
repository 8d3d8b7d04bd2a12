#pragma once

#include <QString>

#include <optional>

class QMimeData;

namespace vantro {

enum class DropResult {
    NotAFileList,  // text or a picture: ignored without a word
    NotAFolder,    // the first item is no existing local folder
    Folder,
};

struct DroppedFolder {
    DropResult result;
    QString path;  // the folder, without a trailing separator except for "/"
};

// What a drop on a path box holds: only the first item of the file list counts.
DroppedFolder droppedFolder(const QMimeData& data);

} // namespace vantro
