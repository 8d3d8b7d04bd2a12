#include "folder_drop.h"

#include "file_system_object.h"

#include <QFile>
#include <QMimeData>
#include <QUrl>

namespace vantro {

DroppedFolder droppedFolder(const QMimeData& data)
{
    if (!data.hasUrls())
        return {DropResult::NotAFileList, {}};
    const QUrl first = data.urls().value(0);
    if (!first.isLocalFile())
        return {DropResult::NotAFolder, {}};
    QString path = first.toLocalFile();
    if (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    if (!fso::isFolder(QFile::encodeName(path).toStdString()))
        return {DropResult::NotAFolder, {}};
    return {DropResult::Folder, path};
}

} // namespace vantro
