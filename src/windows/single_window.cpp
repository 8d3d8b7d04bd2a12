#include "single_window.h"

#include "current_x_time.h"
#include "form1.h"
#include "window_session.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

// A local socket rather than D-Bus: the window is found where no session bus
// runs too (a bare X session, ssh -X), the socket sits in a folder that only
// this user may enter, and the kernel names the user at the other end. Which
// process owns the socket is told by a lock held for the window's whole life:
// the kernel drops it when the process ends however it ends, SIGKILL included,
// so a lock that can be taken means that no window runs and that a socket left
// behind is stale.

namespace vantro {
namespace {

// A window that has just taken the lock may not listen yet, and one that is
// busy answers at its next event point.
constexpr int kAnswerLimitMs = 3000;
const QByteArray kRaiseRequest = "raise\n";
const QByteArray kRaisedReply = "raised\n";

bool peerIsThisUser(qintptr descriptor)
{
    struct ucred peer {};
    socklen_t size = sizeof peer;
    return ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0
           && peer.uid == ::geteuid();
}

enum class Lock { Taken, HeldElsewhere, Unavailable };

Lock takeWindowLock(const QString& path, int& fd)
{
    fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Lock::Unavailable;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return Lock::Taken;
    const int error = errno;
    ::close(fd);
    fd = -1;
    return error == EWOULDBLOCK ? Lock::HeldElsewhere : Lock::Unavailable;
}

int remainingMs(const QDeadlineTimer& deadline)
{
    return static_cast<int>(deadline.remainingTime());
}

bool exchange(QLocalSocket& socket, const QDeadlineTimer& deadline)
{
    if (!peerIsThisUser(socket.socketDescriptor()))
        return false;
    socket.write(kRaiseRequest);
    if (!socket.waitForBytesWritten(remainingMs(deadline)))
        return false;
    while (!socket.canReadLine())
        if (deadline.hasExpired() || !socket.waitForReadyRead(remainingMs(deadline)))
            return false;
    return socket.readLine() == kRaisedReply;
}

// Tried again while nobody listens yet, up to the limit.
bool askToComeToFront(const QString& socketPath)
{
    const QDeadlineTimer deadline(kAnswerLimitMs);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(remainingMs(deadline)))
            return exchange(socket, deadline);
        QThread::msleep(20);
    }
    return false;
}

// Shown normal, raised and activated. Without a window manager the X server
// itself raises the window and gives it the focus; a manager is asked through
// _NET_ACTIVE_WINDOW, and one that prevents focus stealing may only mark the
// window as wanting attention.
void bringToFront(QWidget& window)
{
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    withCurrentXTime(window, [target = QPointer<QWidget>(&window)] {
        if (target)
            target->activateWindow();
    });
}

// The main window, and above it the question it may be waiting on. False
// when the window is gone: one destroyed from outside leaves this process
// only to finish its run, and a start then opens a window of its own.
bool bringMainWindowToFront()
{
    bool shown = false;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* form = qobject_cast<Form1*>(widget);
        if (form && form->hasWindow()) {
            bringToFront(*form);
            shown = true;
        }
    }
    if (QWidget* modal = QApplication::activeModalWidget(); shown && modal)
        bringToFront(*modal);
    return shown;
}

void answer(QLocalSocket& socket)
{
    if (!socket.canReadLine()) {
        if (socket.bytesAvailable() > kRaiseRequest.size())
            socket.abort();
        return;
    }
    if (socket.readLine() == kRaiseRequest && bringMainWindowToFront())
        socket.write(kRaisedReply);
    socket.disconnectFromServer();
}

// Holds the lock and answers later starts until the application quits.
class WindowServer : public QObject {
public:
    WindowServer(int lockFd, const QString& socketPath, QObject* parent) : QObject(parent), lockFd_(lockFd)
    {
        QLocalServer::removeServer(socketPath);  // a killed window's
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        connect(&server_, &QLocalServer::newConnection, this, &WindowServer::takeConnections);
        if (!server_.listen(socketPath)) {
            stop();  // later starts then open windows of their own at once
            return;
        }
        // Once the window has closed a start opens one of its own: runs that
        // finish behind the closed window keep this process a while.
        connect(qApp, &QCoreApplication::aboutToQuit, this, &WindowServer::stop);
    }
    ~WindowServer() override { stop(); }

private:
    void takeConnections()
    {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (!peerIsThisUser(socket->socketDescriptor())) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            connect(socket, &QLocalSocket::readyRead, socket, [socket] { answer(*socket); });
        }
    }

    void stop()
    {
        server_.close();
        if (lockFd_ >= 0)
            ::close(lockFd_);
        lockFd_ = -1;
    }

    QLocalServer server_;
    int lockFd_;
};

} // namespace

bool handedToRunningWindow()
{
    const QString session = windowSessionPath();
    if (session.isEmpty())
        return false;
    int lockFd = -1;
    switch (takeWindowLock(session + QStringLiteral(".lock"), lockFd)) {
    case Lock::Taken:
        new WindowServer(lockFd, session + QStringLiteral(".socket"), qApp);
        return false;
    case Lock::HeldElsewhere:
        // A window that holds the lock but does not answer is left alone,
        // and this start opens one of its own.
        return askToComeToFront(session + QStringLiteral(".socket"));
    case Lock::Unavailable:
        break;
    }
    return false;
}

} // namespace vantro
