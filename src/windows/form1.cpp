#include "form1.h"

#include "application_setup.h"
#include "frm_msg.h"
#include "placed_controls.h"
#include "readout_label.h"
#include "status_label.h"
#include "tab_strip.h"
#include "transfer_run.h"
#include "progress_texts.h"
#include "wheel_policy.h"
#include "window_destroyed.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

namespace vantro {
namespace {

QPushButton* makeButton(QWidget* container, const char* name, const QString& caption, QRect twips)
{
    auto* button = placeControl<QPushButton>(container, name, twips);
    button->setText(caption);
    button->setAutoDefault(false);  // the window has no default button
    return button;
}

} // namespace

Form1::Form1(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
{
    setObjectName("Form1");
    setWindowTitle(QString::fromUtf8(kProgramTitle));
    setWindowIcon(programIcon());
    setFont(windowFont());
    setFixedSize(fromTwips(QSize(6075, 3390)));
    createWindowControls();
    createInputControls();
    setTabOrder();
    describeForScreenReaders();
    // A run is one long Command1_Click that lets events through. It starts
    // once the click that asked for it has been delivered, so that the same
    // button takes its next click, the cancel, outside of its own mouse
    // handling. A click on キャンセル cancels as it is clicked: queued, it
    // could come after the run's end and start a run nobody asked for.
    connect(Command1, &QPushButton::clicked, this, [this] {
        if (run_)
            cancelRun();
        else
            QMetaObject::invokeMethod(this, &Form1::Command1_Click, Qt::QueuedConnection);
    });
    connect(TabStrip1, &TabStrip::clicked, this, &Form1::TabStrip1_Click);
    connect(TabStrip1, &TabStrip::clicked, this, &Form1::namePageAfterSelectedTab);
    connectInputAids();
    endWhenDestroyedFromOutside(*this);
    Form1_Load();
}

// Controls are made from the bottom of the stacking order up, so that each
// lies above those made before it.
void Form1::createWindowControls()
{
    Label4 = placeControl<StatusLabel>(this, "Label4", {60, 2850, 5925, 465});
    Label4->setFont(statusLineFont());

    TabStrip1 = new TabStrip({"Folder1", "Folder2", "Folder3", "Folder4", "Folder5"}, this);
    TabStrip1->setObjectName("TabStrip1");
    TabStrip1->setGeometry(fromTwips(QRect(75, 60, 5910, 2760)));

    Picture1 = placeControl<QWidget>(this, "Picture1", {210, 405, 5640, 2340});
    Picture1->setFocusPolicy(Qt::TabFocus);

    Command3 = makeButton(this, "Command3", "バージョン情報", {4410, 60, 1575, 300});
}

void Form1::createInputControls()
{
    QWidget* p = Picture1;
    Label2 = placeLabel(p, "Label2", "IN：", {30, 135, 360, 225});
    Label3 = placeLabel(p, "Label3", "OUT：", {30, 1725, 450, 225});
    Label2->setFont(smallFont());
    Label3->setFont(smallFont());

    Image1 = placeControl<QLabel>(p, "Image1", {1110, 345, 3510, 1335});
    Image1->setPixmap(bannerPixmap());
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    Label1 = placeControl<ReadoutLabel>(p, "Label1", {2700, 1320, 480, 195});  // "000%" in the layout, cleared at start
    Label1->setAttribute(Qt::WA_TranslucentBackground);
    Label1->setFont(smallFont());

    Text1[0] = placeControl<QLineEdit>(p, "Text1[0]", {510, 105, 4680, 285});
    Command1 = makeButton(p, "Command1", kIdleCaption, {2160, 960, 1425, 315});
    Command2[0] = makeButton(p, "Command2[0]", "...", {5205, 105, 420, 285});
    Command2[1] = makeButton(p, "Command2[1]", "...", {5160, 1695, 420, 285});
    Text1[1] = placeControl<QLineEdit>(p, "Text1[1]", {525, 1695, 4635, 285});

    Combo1 = placeControl<QComboBox>(p, "Combo1", {2010, 555, 1680, 300});
    Combo1->addItems({"コピー", "移動", "ﾌｫﾙﾀﾞ構成だけコピー"});  // the index is the transfer mode
    Combo1->setFont(smallFont());
    turnByWheelOnlyWithFocus(Combo1);

    Command4 = makeButton(p, "Command4", "↑日付ﾌｫﾙﾀﾞ名付加", {540, 2025, 1725, 315});
    Option1[0] = placeControl<QRadioButton>(p, "Option1[0]", {2325, 2085, 1290, 180});
    Option1[0]->setText("YYYYMMDD");
    Option1[0]->setFont(smallFont());
    Option1[0]->setChecked(true);
    Option1[1] = placeControl<QRadioButton>(p, "Option1[1]", {3600, 2085, 2025, 180});
    Option1[1]->setText("YYYYMMDDHHMMSS");
    Option1[1]->setFont(smallFont());
}

void Form1::setTabOrder()
{
    QWidget* const order[] = {TabStrip1, Command3, Text1[0], Command2[0], Combo1, Command1,
                              Command4, Option1[0], Option1[1], Text1[1], Command2[1], Picture1};
    for (std::size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

void Form1::describeForScreenReaders()
{
    Label2->setBuddy(Text1[0]);
    Label3->setBuddy(Text1[1]);
    Text1[0]->setAccessibleName("INフォルダ");
    Text1[1]->setAccessibleName("OUTフォルダ");
    Command2[0]->setAccessibleName("INフォルダを選ぶ");
    Command2[1]->setAccessibleName("OUTフォルダを選ぶ");
    TabStrip1->setAccessibleName("フォルダの組");
    TabStrip1->tabBar()->setAccessibleName("フォルダの組");
    namePageAfterSelectedTab();
    Combo1->setAccessibleName("処理の種類");
    Label4->setAccessibleName("処理中の項目");
    Label1->setAccessibleName("進み具合");
    Image1->setAccessibleName(QString());
}

// The page is the last stop of the Tab order: a screen reader that lands there
// says whose folders it holds.
void Form1::namePageAfterSelectedTab()
{
    Picture1->setAccessibleName(TabStrip1->selectedCaption() + "の内容");
}

void Form1::closeEvent(QCloseEvent* event)
{
    if (Command1->text() != kIdleCaption) {
        // A close during a run only asks the run to stop.
        cancelRun();
        event->ignore();
        return;
    }
    storePlace();
    saveProfile();
    event->accept();
}

void Form1::cancelRun()
{
    if (!run_)
        return;
    run_->cancel();
    for (ConfirmationWindow* question : findChildren<ConfirmationWindow*>())
        question->answerCancel();
}

void Form1::endAsClosed()
{
    windowLost_ = true;
    if (!run_) {
        storePlace();
        saveProfile();
    }
    // Ends every event loop, the run's too, which then stops (see
    // countAndTransfer) before the program ends. Not quit(): that asks the
    // windows to close first, and a close during a run is refused.
    QCoreApplication::exit(0);
}

} // namespace vantro
