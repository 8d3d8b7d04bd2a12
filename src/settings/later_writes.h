#pragma once

// Settings stored off the caller's thread: the file is still replaced whole
// and flushed to the disk, but a window that stores a profile does not wait
// for the disk to do so.

#include <QString>

#include <optional>
#include <vector>

namespace vantro::settings {

struct Setting {
    QString section;
    QString key;
    QString value;
};

// Stores the values in the settings file (as putIni does) with one
// replacement of the file, on a thread of the settings layer's own. A value
// stored again before it was written replaces the waiting one, so that only
// the last reaches the file. getIni sees the values at once.
void storeLater(std::vector<Setting> values);

// Returns once every value stored so far is on the disk (or could not be
// written). The program calls it before it exits.
void waitUntilStored();

// The value last stored for the key in the file at path that is not yet
// written, as getIni would read it back; nothing when none is waiting.
std::optional<QString> unwrittenValue(const QString& path, const QString& section, const QString& key);

// Stores the values in the file at path with one replacement. What putIni
// and the writer's thread do.
void writeValues(const QString& path, const std::vector<Setting>& values);

} // namespace vantro::settings
