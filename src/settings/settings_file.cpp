#include "settings_file.h"

#include "file_replace.h"
#include "ini_text.h"
#include "later_writes.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantro {
namespace settings {
namespace {

namespace fs = std::filesystem;

const QString kFileName = QStringLiteral("Vantro.ini");

QString& folderForTesting()
{
    static QString folder;
    return folder;
}

std::string native(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

QString programFolder()
{
    if (!folderForTesting().isEmpty())
        return folderForTesting();
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    return error ? QString() : QFile::decodeName(executable.parent_path().native().c_str());
}

// $HOME when it is absolute, else the home folder the password database gives.
QString homeFolder()
{
    const QString home = QFile::decodeName(qgetenv("HOME"));
    if (home.startsWith(u'/'))
        return home;
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found || found->pw_dir[0] != '/')
        return {};
    return QFile::decodeName(found->pw_dir);
}

// $XDG_CONFIG_HOME/Vantro, or ~/.config/Vantro when that is unset or not
// absolute (the base directory rules ignore a relative one). Asked here rather
// than of QStandardPaths, so that the place does not depend on the application
// and organisation names being set, nor on a Qt version's reading of $HOME.
QString userConfigFolder()
{
    const QString configHome = QFile::decodeName(qgetenv("XDG_CONFIG_HOME"));
    if (configHome.startsWith(u'/'))
        return configHome + QStringLiteral("/Vantro");
    const QString home = homeFolder();
    return home.isEmpty() ? QString() : home + QStringLiteral("/.config/Vantro");
}

// AT_EACCESS asks with the rights that a create would use.
bool canCreateIn(const std::string& folder)
{
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// The file a link names, when this user made the link and owns that file;
// empty otherwise. Anyone else's link, or a link to anyone else's file, would
// let its maker aim our writes (root's above all) at a file of their choice.
std::string ownLinkTarget(const std::string& path, const struct stat& link)
{
    if (link.st_uid != ::geteuid())
        return {};
    std::error_code error;
    const fs::path target = fs::canonical(path, error);
    struct stat st;
    if (error || ::stat(target.c_str(), &st) != 0 || st.st_uid != ::geteuid())
        return {};
    return target.native();
}

// What a Vantro.ini is to this user.
enum class Standing {
    Missing,  // nothing has the name
    Ours,     // ours to keep settings in, even when read-only and so never written
    Foreign,  // someone else's file or link, or a link that names nothing
};

// Someone else's file is ours too when we may replace it, which takes its
// folder as well: a file open to all in a folder that is not leaves every
// write undone.
Standing standingOf(const std::string& folder, const std::string& path)
{
    struct stat entry;
    if (::lstat(path.c_str(), &entry) != 0)
        return errno == ENOENT ? Standing::Missing : Standing::Foreign;
    if (S_ISLNK(entry.st_mode))
        return ownLinkTarget(path, entry).empty() ? Standing::Foreign : Standing::Ours;
    if (entry.st_uid == ::geteuid() || (mayWrite(path) && canCreateIn(folder)))
        return Standing::Ours;
    return Standing::Foreign;
}

// A link of ours is followed, so that the file it names is replaced and the
// link stays. Empty when there is nothing we may write through.
std::string writeTarget(const std::string& path)
{
    struct stat entry;
    if (::lstat(path.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode))
        return path;
    return ownLinkTarget(path, entry);
}

void makeFolderOf(const std::string& path)
{
    std::error_code ignored;
    fs::create_directories(fs::path(path).parent_path(), ignored);
}

} // namespace

QString settingsFilePath(const QString& folder)
{
    return folder.endsWith(u'/') ? folder + kFileName : folder + u'/' + kFileName;
}

QString settingsPath()
{
    const QString folder = programFolder();
    if (!folder.isEmpty()) {
        const QString besideProgram = settingsFilePath(folder);
        if (standingOf(native(folder), native(besideProgram)) == Standing::Ours)
            return besideProgram;
    }
    const QString userFolder = userConfigFolder();
    return userFolder.isEmpty() ? QString() : settingsFilePath(userFolder);
}

int settingsReadProblem()
{
    const QString path = settingsPath();
    std::string bytes;
    int reason = 0;
    if (!path.isEmpty() && readWholeFile(native(path), bytes, &reason) == ReadResult::Unusable)
        return reason;
    return 0;
}

void setSettingsFolderForTesting(const QString& folder)
{
    folderForTesting() = folder;
}


void writeValues(const QString& path, const std::vector<Setting>& values)
{
    if (path.isEmpty())
        return;
    const std::string target = writeTarget(native(path));
    std::string bytes;
    if (target.empty() || readWholeFile(target, bytes) == ReadResult::Unusable)
        return;
    // A Shift-JIS file is stored whole in UTF-8 from here on.
    std::string text = ini::toUtf8(std::move(bytes));
    bool changed = false;
    for (const Setting& value : values) {
        const auto edit = ini::planWrite(text, value.section, value.key, value.value);
        if (!edit)
            continue;
        text.replace(edit->from, edit->to - edit->from, edit->insert);
        changed = true;
    }
    if (!changed)
        return;
    makeFolderOf(target);
    replaceFile(target, {text});
}

} // namespace settings

namespace Module1 {

QString getIni(const QString& section, const QString& key)
{
    const QString path = settings::settingsPath();
    if (path.isEmpty())
        return {};
    if (const auto unwritten = settings::unwrittenValue(path, section, key))
        return *unwritten;
    std::string bytes;
    if (settings::readWholeFile(settings::native(path), bytes) != settings::ReadResult::Read)
        return {};
    const std::string text = ini::toUtf8(std::move(bytes));
    return ini::trimSpaces(ini::findValue(text, section, key).value_or(QString()));
}

void putIni(const QString& section, const QString& key, const QString& value)
{
    // After what waits to be written, so that this value is the last.
    settings::waitUntilStored();
    settings::writeValues(settings::settingsPath(), {{section, key, value}});
}

} // namespace Module1
} // namespace vantro
