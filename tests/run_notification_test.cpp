// A long run that ends while the user works in another window is told to
// the desktop: a notification server of the test's own on the private
// session bus records what reaches it.

#include "desktop_support.h"
#include "run_notification.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <vector>

namespace vantro::test {
namespace {

using namespace std::chrono_literals;

const QString kServerConnection = "notification-server";

struct Notification {
    QString appName;
    QString icon;
    QString summary;
    QString body;
    QVariantMap hints;
};

// On a connection of its own, as a desktop's server is in a process of its
// own: the program's call goes through the bus daemon.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    NotificationServer() : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, kServerConnection)) {}
    ~NotificationServer() override
    {
        bus_.unregisterService("org.freedesktop.Notifications");
        bus_.unregisterObject("/org/freedesktop/Notifications");
        QDBusConnection::disconnectFromBus(kServerConnection);
    }

    bool start()
    {
        return bus_.isConnected()
               && bus_.registerObject("/org/freedesktop/Notifications", this, QDBusConnection::ExportAllSlots)
               && bus_.registerService("org.freedesktop.Notifications");
    }

    std::vector<Notification> received;

public slots:
    uint Notify(const QString& appName, uint, const QString& icon, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap& hints, int)
    {
        received.push_back({appName, icon, summary, body, hints});
        return static_cast<uint>(received.size());
    }
    QStringList GetCapabilities() { return {"body"}; }

private:
    QDBusConnection bus_;
};

class RunNotification : public DesktopTest {
protected:
    void SetUp() override
    {
        DesktopTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "no session bus";
        writeFile("f", "1");
        form->Text1[0]->setText(pathText(src));
        form->Text1[1]->setText(pathText(dst));
        script.then(pressMessageButton(QMessageBox::Ok));
    }
    void TearDown() override
    {
        setRunHookForTesting({});
        DesktopTest::TearDown();
    }

    // While the run goes on, the user turns to another window.
    void turnToAnotherWindowDuringTheRun()
    {
        setRunHookForTesting([this] {
            other.show();
            other.activateWindow();
            turnedAway = QTest::qWaitForWindowActive(&other, 5000);
        });
    }

    void clickGoAndWaitForTheEnd()
    {
        input->moveOnto(*form->Command1);
        input->click();
        ASSERT_TRUE(waitFor([&] { return script.done() && idle(); }, 20000)) << "the run did not end";
        EXPECT_EQ(script.seen, QStringList{"Vantro: 処理を完了しました。"});
    }

    // Everything the program sent before reaches the server before a
    // notification sent now, over the same connection.
    bool serverHasHeardAllUpToNow(NotificationServer& server)
    {
        notifyDesktop("marker", "marker");
        return waitFor([&] { return !server.received.empty() && server.received.back().summary == "marker"; });
    }

    QWidget other;
    bool turnedAway = false;
};

struct NotificationCase {
    const char* name;
    std::chrono::milliseconds longRun;  // what counts as a long run
    bool turnAway;                      // the window is not active when the run ends
    bool notified;
};

class RunNotificationCases : public RunNotification, public ::testing::WithParamInterface<NotificationCase> {};

TEST_P(RunNotificationCases, FollowWhetherTheRunWasLongAndUnseen)
{
    const NotificationCase& c = GetParam();
    NotificationServer server;
    ASSERT_TRUE(server.start()) << "the test's server did not get the name";
    form->setLongRunForTesting(c.longRun);
    if (c.turnAway)
        turnToAnotherWindowDuringTheRun();
    clickGoAndWaitForTheEnd();
    EXPECT_EQ(turnedAway, c.turnAway);
    ASSERT_TRUE(serverHasHeardAllUpToNow(server));
    server.received.pop_back();  // the marker
    if (!c.notified) {
        EXPECT_TRUE(server.received.empty()) << server.received.front().body.toStdString();
        return;
    }
    ASSERT_EQ(server.received.size(), 1u);
    const Notification& notification = server.received.front();
    EXPECT_EQ(notification.appName, "Vantro");
    EXPECT_EQ(notification.icon, "vantro");  // the desktop entry's icon
    EXPECT_EQ(notification.summary, "Vantro");
    EXPECT_EQ(notification.body, "処理を完了しました。");
    EXPECT_EQ(notification.hints.value("desktop-entry").toString(), "vantro");
}

INSTANTIATE_TEST_SUITE_P(, RunNotificationCases,
                         ::testing::Values(NotificationCase{"long_and_unseen", 0ms, true, true},
                                           NotificationCase{"long_but_seen", 0ms, false, false},
                                           NotificationCase{"short_and_unseen", 1h, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunNotification, WithoutANotificationServerTheRunEndsAsAlways)
{
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications"));
    form->setLongRunForTesting(0ms);
    turnToAnotherWindowDuringTheRun();
    clickGoAndWaitForTheEnd();
    EXPECT_TRUE(turnedAway);
    EXPECT_EQ(readFile(dst / "f"), "1");
}

TEST(RunNotificationLength, IsTenSecondsUnlessATestSaysOtherwise)
{
    EXPECT_EQ(Form1::kLongRun, 10s);
}

} // namespace
} // namespace vantro::test

#include "run_notification_test.moc"
