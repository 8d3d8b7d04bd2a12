#include "settings_file.h"

#include "file_replace.h"
#include "ini_text.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>

#include <filesystem>
#include <string_view>

#include <fcntl.h>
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

// The generic location plus our own folder name, so that the place does not
// depend on the application and organisation names being set.
QString userConfigFolder()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return base.isEmpty() ? QString() : base + QStringLiteral("/Vantro");
}

bool entryExists(const QString& path)
{
    struct stat st;
    return ::lstat(native(path).c_str(), &st) == 0;
}

// AT_EACCESS asks with the rights that a create would use.
bool canCreateIn(const QString& folder)
{
    return ::faccessat(AT_FDCWD, native(folder).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// A link is followed, so that the file it names is replaced and the link
// stays. Empty when it names nothing.
std::string writeTarget(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    std::error_code error;
    const fs::path target = fs::canonical(path, error);
    return error ? std::string() : target.native();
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
        if (entryExists(besideProgram) || canCreateIn(folder))
            return besideProgram;
    }
    const QString userFolder = userConfigFolder();
    return userFolder.isEmpty() ? QString() : settingsFilePath(userFolder);
}

void setSettingsFolderForTesting(const QString& folder)
{
    folderForTesting() = folder;
}

} // namespace settings

namespace Module1 {

QString getIni(const QString& section, const QString& key)
{
    const QString path = settings::settingsPath();
    std::string bytes;
    if (path.isEmpty() || settings::readWholeFile(settings::native(path), bytes) != settings::ReadResult::Read)
        return {};
    const std::string text = ini::toUtf8(std::move(bytes));
    return ini::trimSpaces(ini::findValue(text, section, key).value_or(QString()));
}

void putIni(const QString& section, const QString& key, const QString& value)
{
    const QString path = settings::settingsPath();
    if (path.isEmpty())
        return;
    const std::string target = settings::writeTarget(settings::native(path));
    std::string bytes;
    if (target.empty() || settings::readWholeFile(target, bytes) == settings::ReadResult::Unusable)
        return;
    // A Shift-JIS file is stored whole in UTF-8 from here on.
    const std::string text = ini::toUtf8(std::move(bytes));
    const auto edit = ini::planWrite(text, section, key, value);
    if (!edit)
        return;
    const std::string_view all = text;
    settings::makeFolderOf(target);
    settings::replaceFile(target, {all.substr(0, edit->from), edit->insert, all.substr(edit->to)});
}

} // namespace Module1
} // namespace vantro
