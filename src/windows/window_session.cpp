#include "window_session.h"

#include <QFile>
#include <QGuiApplication>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#if QT_CONFIG(xcb)
#include <X11/Xlib.h>  // for DisplayString, a macro: nothing to link
#endif

namespace vantro {
namespace {

// Another user could otherwise make the folder, put a socket of their own in
// it and be taken for our window.
bool isPrivateFolder(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
           && (st.st_mode & 077) == 0;
}

std::string privateFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.startsWith('/') && isPrivateFolder(runtime.toStdString()))
        return runtime.toStdString();
    const std::string folder = "/tmp/vantro-" + std::to_string(::geteuid());
    ::mkdir(folder.c_str(), 0700);  // when it is there already, the check below decides
    return isPrivateFolder(folder) ? folder : std::string();
}

// The display the application is connected to: for X the name it was opened
// with, -display included, so that two X servers of one user each have their
// window.
QString displayName()
{
#if QT_CONFIG(xcb)
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
        if (Display* display = x11->display())
            return QString::fromLocal8Bit(DisplayString(display));
    }
#endif
    if (QGuiApplication::platformName().startsWith(QStringLiteral("wayland"))) {
        const QString socket = qEnvironmentVariable("WAYLAND_DISPLAY");
        return socket.isEmpty() ? QStringLiteral("wayland-0") : socket;
    }
    return qEnvironmentVariable("DISPLAY");
}

// Letters, digits, '.', '-' and '_' only, and short enough for a socket's path.
QString asFileName(const QString& text)
{
    QString name = text.left(48);
    for (QChar& c : name)
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'.' && c != u'-' && c != u'_')
            c = u'_';
    return name;
}

bool hasSharedDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QStringLiteral("xcb") || platform.startsWith(QStringLiteral("wayland"));
}

} // namespace

QString windowSessionPath()
{
    if (!hasSharedDisplay())
        return {};
    const std::string folder = privateFolder();
    if (folder.empty())
        return {};
    const QString session = QGuiApplication::platformName() + u'-' + displayName();
    return QFile::decodeName(folder.c_str()) + QStringLiteral("/vantro-") + asFileName(session);
}

} // namespace vantro
