// A screen reader follows a run: the percent figure and the path in hand,
// read through AT-SPI by the probe while the run goes on.

#include "desktop_support.h"
#include "private_session.h"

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
        EXPECT_TRUE(figureText.match(reading.description()).hasMatch()) << reading.description().toStdString();
        EXPECT_LE(reading.value().toInt(), reading.description().left(3).toInt());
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

} // namespace
} // namespace vantro::test
