#pragma once

// The settings file, Vantro.ini: one value in or out per call. Every call
// opens, reads or rewrites, and closes the file; nothing is kept in memory
// between calls, and nothing is ever reported.

#include <QString>

namespace vantro {

namespace Module1 {

// The stored value, trimmed of leading and trailing spaces (tabs stay); an
// empty text when the file, the section or the key is missing.
QString getIni(const QString& section, const QString& key);

// Stores the value under section and key. Fails silently when the file cannot
// be written; the file is then as it was. Line breaks in the value become
// spaces, since one line holds one value, and the spaces around it are not
// stored, since they would not be read back.
void putIni(const QString& section, const QString& key, const QString& value);

} // namespace Module1

namespace settings {

// folder + "/" + "Vantro.ini", with no second slash when folder ends in one.
QString settingsFilePath(const QString& folder);

// Where the file lives, decided afresh on every call: beside the program's
// executable; but when no Vantro.ini is there and none can be created there
// (installed for all users), in the user's configuration folder. Empty when
// neither can be found.
QString settingsPath();

// Makes the layer look for the program's folder here instead; an empty text
// goes back to the executable's folder.
void setSettingsFolderForTesting(const QString& folder);

} // namespace settings
} // namespace vantro
