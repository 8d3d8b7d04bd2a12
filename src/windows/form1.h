#pragma once

#include <QWidget>

#include <array>
#include <chrono>
#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QMimeData;
class QPushButton;
class QRadioButton;

namespace vantro {

struct DroppedFolder;
class TabStrip;
class TransferRun;

// The main window: five profile tabs, the IN and OUT boxes with their browse
// buttons, the mode list, GO, the progress texts, the date-folder button and
// the version button. Controls are public: the run control, the settings and
// the input aids reach them by name.
class Form1 : public QWidget {
    Q_OBJECT

public:
    explicit Form1(QWidget* parent = nullptr);

    // Start-up: the first profile, the copy mode, the stored place.
    void Form1_Load();
    // Switches to the profile of the tab now selected.
    void TabStrip1_Click();
    // GO, or cancel while a run is active. A click on Command1 calls it once
    // the click has been delivered; a run started here is over when it
    // returns.
    void Command1_Click();
    // Browse for the folder of box `index`.
    void Command2_Click(int index);
    // A drop on box `index`.
    void Text1_OLEDragDrop(int index, const QMimeData& data);
    // Appends a dated folder to the OUT box.
    void Command4_Click();
    // Shows the version window.
    void Command3_Click();
    // Asks the run to stop, and answers キャンセル to the question it waits on:
    // a screen reader can press キャンセル here while a question is shown.
    void cancelRun();
    // The window was destroyed by someone else: the program ends as a close
    // ends it, after a run under way has stopped.
    void endAsClosed();
    // False once the window is gone from the screen for good.
    bool hasWindow() const { return !windowLost_; }

    QPushButton* Command3;
    QWidget* Picture1;
    TabStrip* TabStrip1;
    QLabel* Label4;  // the status line
    std::array<QRadioButton*, 2> Option1;
    QPushButton* Command4;
    QComboBox* Combo1;
    std::array<QLineEdit*, 2> Text1;       // IN, OUT
    std::array<QPushButton*, 2> Command2;  // browse for IN, OUT
    QPushButton* Command1;
    QLabel* Label1;  // the percent figure
    QLabel* Image1;
    QLabel* Label3;
    QLabel* Label2;

    // The run under way, for its counts; none while the window is idle.
    const TransferRun* currentRun() const { return run_; }
    // The settings section of the selected tab.
    const QString& currentSection() const { return currentSection_; }

    // A run at least this long that ends while the window is not active is
    // told to the desktop as a notification.
    static constexpr std::chrono::milliseconds kLongRun{10'000};
    void setLongRunForTesting(std::chrono::milliseconds length) { longRun_ = length; }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class RunningScope;

    void createWindowControls();
    void createInputControls();
    void setTabOrder();
    void describeForScreenReaders();
    void namePageAfterSelectedTab();
    void setRunning(bool running);
    void saveProfile();
    void loadProfile();
    void placeAsStored();
    void storePlace();
    void connectInputAids();
    void takeDrop(int index, const DroppedFolder& dropped);
    void tellTheDesktopIfUnseen(std::chrono::milliseconds took, const QString& message);

    TransferRun* run_ = nullptr;
    QString currentSection_;
    std::chrono::milliseconds longRun_ = kLongRun;
    bool windowLost_ = false;
};

// The screen size that the window's placement keeps it on; an invalid size
// goes back to the real screen's.
void setScreenSizeForTesting(QSize pixels);

// Runs inside every run, on its thread, right after the count, with the
// window in its running state; empty for none.
void setRunHookForTesting(std::function<void()> hook);

// The run indicator: the caption of Command1 reads this exactly while no run
// is active.
inline constexpr char kIdleCaption[] = "GO";
inline constexpr char kRunningCaption[] = "キャンセル";

} // namespace vantro
