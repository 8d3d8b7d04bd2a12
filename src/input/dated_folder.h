#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

namespace vantro {

// The name of a dated folder: "yyyyMMdd", or "yyyyMMddHHmmss" with the time.
QString datedFolderName(const QDateTime& moment, bool withTime);

// The OUT text with "/" and the dated name appended; the text is not looked at.
QString withDatedFolder(const QString& outText, const QDateTime& moment, bool withTime);

// The clock the date button reads: the local time unless a test sets another.
using Clock = std::function<QDateTime()>;
void setClock(Clock clock);  // an empty one restores the real clock
QDateTime now();

} // namespace vantro
