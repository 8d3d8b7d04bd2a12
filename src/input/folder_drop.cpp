/*
 * Turns the first URL of a drop into the path of an existing local folder.
 */
#include "folder_drop.h"
#include "path_text.h"

#include "file_system_object.h"

#include <QFile>
#include <QMimeData>
#include <QUrl>

namespace vantro {

DroppedFolder droppedFolder(const QMimeData& data)
{
    if (!data.hasUrls())
        return {DropResult::NotAFileList, {}};
    // An empty list gives an empty URL, which is not a local file and ends as NotAFolder.
    const QUrl first = data.urls().value(0);
    if (!first.isLocalFile())
        return {DropResult::NotAFolder, {}};
    const QString path = withoutTrailingSeparator(first.toLocalFile());
    if (!fso::isFolder(QFile::encodeName(path).toStdString()))
        return {DropResult::NotAFolder, {}};
    return {DropResult::Folder, path};
}

} // namespace vantro
