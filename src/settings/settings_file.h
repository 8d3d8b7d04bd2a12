#pragma once

// The settings file, Vantro.ini: one value in or out per call. Every call
// opens, reads or rewrites, and closes the file; nothing is kept in memory
// between calls but values stored for later (later_writes.h) until they are
// written, and nothing is ever reported.

#include <QString>

namespace vantro {

namespace Module1 {

// The stored value, trimmed of leading and trailing spaces (tabs stay); an
// empty text when the file, the section or the key is missing. A value stored
// for later is seen before it is written.
QString getIni(const QString& section, const QString& key);

// Stores the value under section and key. Fails silently when the file cannot
// be written; the file is then as it was. Values stored for later are
// written first. Line breaks in the value become
// spaces, since one line holds one value, and the spaces around it are not
// stored, since they would not be read back.
void putIni(const QString& section, const QString& key, const QString& value);

} // namespace Module1

namespace settings {

// folder + "/" + "Vantro.ini", with no second slash when folder ends in one.
QString settingsFilePath(const QString& folder);

// Where the file lives, decided afresh on every call: beside the program's
// executable when a Vantro.ini is already there and is this user's (their
// own, or one they may replace; through a link only when they made it and own
// the file it names), so that a copy carried on a stick with its file keeps
// using it; otherwise $XDG_CONFIG_HOME/Vantro/Vantro.ini, with ~/.config for a
// base that is unset or not absolute. A file is never created beside the
// program: a user who may write an installed program's folder (root) would
// otherwise leave one there for everybody. Empty when no home is known.
//
// A file this user may not write is never replaced, whichever folder holds
// it: a read-only file (one with no write bits binds root too), and a file
// that a link names when the link or that file is someone else's. Writes to
// it do nothing; reads still see it.
QString settingsPath();

// Why the settings file cannot be read (see readWholeFile); 0 when it can,
// when there is none, or when no place for one is found.
int settingsReadProblem();

// Makes the layer look for the program's folder here instead; an empty text
// goes back to the executable's folder.
void setSettingsFolderForTesting(const QString& folder);

} // namespace settings
} // namespace vantro
