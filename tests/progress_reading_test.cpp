// A screen reader follows a run: the percent figure and the path in hand,
// read through AT-SPI by the probe while the run goes on.

#include "desktop_support.h"
#include "private_session.h"
#include "readout_label.h"

#include <QAccessible>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>

#include <iostream>
#include <memory>

namespace vantro::test {
namespace {

// What the probe read of one label: role, text, value, description.
struct Reading {
    QStringList fields;
    QString role() const { return fields.value(0); }
    QString text() const { return fields.value(1); }
    QString value() const { return fields.value(2); }
    QString description() const { return fields.value(3); }
};

// Reads both labels again and again while the run goes on, one probe at a
// time; the window answers the probe in the run's own event loop.
class Reader : public QObject {
public:
    explicit Reader(const Form1& form) : form_(form) {}

    void start() { readNext(); }
    bool stopped() const { return !probe_; }

    std::vector<Reading> figures;
    std::vector<Reading> statuses;

private:
    void readNext()
    {
        if (!form_.currentRun() && !figures.empty()) {
            probe_.reset();
            return;
        }
        const bool figure = figures.size() <= statuses.size();
        probe_ = std::make_unique<QProcess>();
        connect(probe_.get(), &QProcess::finished, this, [this, figure] {
            const QString line = QString::fromUtf8(probe_->readAllStandardOutput()).trimmed();
            if (!line.isEmpty())
                (figure ? figures : statuses).push_back({line.split('\t')});
            QMetaObject::invokeMethod(this, &Reader::readNext, Qt::QueuedConnection);
        });
        probe_->start(ATSPI_PROBE_PATH, {"--read", figure ? "進み具合" : "処理中の項目"});
    }

    const Form1& form_;
    std::unique_ptr<QProcess> probe_;
};

using ProgressReading = DesktopTest;

TEST_F(ProgressReading, AScreenReaderReadsTheFigureAndThePathAsTheyChange)
{
    if (!privateSession().hasAccessibilityBus())
        GTEST_SKIP() << privateSession().whyNoAccessibilityBus();
    constexpr int kFiles = 64;
    const std::string block(8 << 20, 'p');
    for (int i = 0; i < kFiles; ++i)
        writeFile("file" + std::to_string(i), block);
    form->Text1[0]->setText(pathText(src));
    form->Text1[1]->setText(pathText(dst));
    script.then(pressMessageButton(QMessageBox::Ok));
    Reader reader(*form);
    QObject::connect(form->Command1, &QPushButton::clicked, &reader, [&] { reader.start(); },
                     Qt::SingleShotConnection);
    input->moveOnto(*form->Command1);
    input->click();
    ASSERT_TRUE(waitFor([&] { return script.done() && idle() && reader.stopped(); }, 120000))
        << "the run did not end";

    static const QRegularExpression figureText("^\\d{3}%$");
    QStringList figuresRead;
    for (const Reading& reading : reader.figures) {
        EXPECT_EQ(reading.role(), "progress bar");
        if (reading.text().isEmpty())
            continue;  // before the first figure
        EXPECT_TRUE(figureText.match(reading.text()).hasMatch()) << reading.text().toStdString();
        // Read one after the other while the figure only grows.
        EXPECT_LE(reading.text().left(3).toInt(), reading.value().toInt()) << reading.value().toStdString();
        // The bridge's reader keeps a description until it is told of a
        // change, which comes at the announcements' pace: it may be older.
        EXPECT_TRUE(figureText.match(reading.description()).hasMatch()) << reading.description().toStdString();
        if (!figuresRead.contains(reading.text()))
            figuresRead << reading.text();
    }
    EXPECT_GE(figuresRead.size(), 2) << "the figure did not change: " << figuresRead.join(' ').toStdString();
    int pathsRead = 0;
    for (const Reading& reading : reader.statuses) {
        EXPECT_EQ(reading.role(), "status bar");
        EXPECT_FALSE(reading.description().isEmpty() && !reading.text().isEmpty());
        pathsRead += reading.text().contains("file") ? 1 : 0;
    }
    EXPECT_GE(pathsRead, 1) << "no path in hand was read";
    std::cout << "figures read during the run: " << figuresRead.join(' ').toStdString() << "\n";
}

// What the window tells the accessibility bridge of the figure, caught on
// its way there; nothing reaches the bridge meanwhile.
class FigureAnnouncements {
public:
    explicit FigureAnnouncements(const QObject& figure)
    {
        watched() = &figure;
        told().clear();
        times().clear();
        previous_ = QAccessible::installUpdateHandler(&FigureAnnouncements::take);
    }
    ~FigureAnnouncements() { QAccessible::installUpdateHandler(previous_); }

    static std::vector<int>& told()
    {
        static std::vector<int> values;
        return values;
    }
    // When each was told, in milliseconds.
    static std::vector<qint64>& times()
    {
        static std::vector<qint64> moments;
        return moments;
    }

private:
    static const QObject*& watched()
    {
        static const QObject* object = nullptr;
        return object;
    }
    static void take(QAccessibleEvent* event)
    {
        if (event->type() != QAccessible::ValueChanged || event->object() != watched())
            return;
        told().push_back(static_cast<QAccessibleValueChangeEvent*>(event)->value().toInt());
        times().push_back(QDateTime::currentMSecsSinceEpoch());
    }

    QAccessible::UpdateHandler previous_;
};

TEST_F(ProgressReading, TheFigureIsToldAtAPolitePaceAndAtTheEnd)
{
    if (!privateSession().hasAccessibilityBus())
        GTEST_SKIP() << privateSession().whyNoAccessibilityBus();
    constexpr int kFiles = 1500;
    const std::string block(256 << 10, 't');
    for (int i = 0; i < kFiles; ++i)
        writeFile("file" + std::to_string(i), block);
    form->Text1[0]->setText(pathText(src));
    form->Text1[1]->setText(pathText(dst));
    QString lastFigure;
    script.then([&](QWidget* window) {
        lastFigure = form->Label1->text();
        pressMessageButton(QMessageBox::Ok)(window);
    });
    const FigureAnnouncements announcements(*form->Label1);
    QElapsedTimer took;
    took.start();
    input->moveOnto(*form->Command1);
    input->click();
    ASSERT_TRUE(waitFor([&] { return script.done() && idle(); }, 120000)) << "the run did not end";
    const std::vector<int>& told = FigureAnnouncements::told();
    ASSERT_FALSE(told.empty()) << "nothing was told";
    // One at the start of each pace, and one at the end.
    EXPECT_LE(told.size(), static_cast<std::size_t>(took.elapsed() / PoliteAnnouncer::kPace.count() + 2));
    EXPECT_EQ(told.back(), lastFigure.left(3).toInt()) << "the end was not told";
    const std::vector<qint64>& times = FigureAnnouncements::times();
    for (std::size_t i = 1; i + 1 < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], PoliteAnnouncer::kPace.count() - 20) << "told " << i;
    std::cout << told.size() << " figures told in " << took.elapsed() << " ms, the last " << told.back() << "\n";
}

} // namespace
} // namespace vantro::test
