/*
 * Names folders after a moment and keeps the one replaceable clock that now() reads.
 */
#include "dated_folder.h"

namespace vantro {
namespace {

Clock& currentClock()
{
    static Clock clock = &QDateTime::currentDateTime;
    return clock;
}

} // namespace

QString datedFolderName(const QDateTime& moment, bool withTime)
{
    return moment.toString(withTime ? "yyyyMMddHHmmss" : "yyyyMMdd");
}

QString withDatedFolder(const QString& outText, const QDateTime& moment, bool withTime)
{
    return outText + '/' + datedFolderName(moment, withTime);
}

void setClock(Clock clock)
{
    // Calling an empty std::function throws, so the real clock takes its place and now() stays
    // callable.
    currentClock() = clock ? std::move(clock) : Clock(&QDateTime::currentDateTime);
}

QDateTime now()
{
    return currentClock()();
}

} // namespace vantro
