#include "failure_list.h"

#include "message_box.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QStyle>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>

namespace vantro {
namespace {

// Qt's message box gives its details a fixed 100 pixels and fixes its own
// size whenever its layout changes; this lets the list grow with the box
// and, once the box has fixed its size with the list open, frees it: from
// then on the box only lays out its controls on a change, keeping the size
// the user gave it.
class ResizableDetails : public QObject {
public:
    ResizableDetails(QMessageBox& box, QTextEdit& list) : QObject(&box), box_(box), list_(list)
    {
        box.installEventFilter(this);
        list.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (watched == &box_ && type == QEvent::LayoutRequest && resizable()) {
            box_.layout()->activate();
            return true;
        }
        if (type == QEvent::LayoutRequest || type == QEvent::Show || type == QEvent::Hide)
            QTimer::singleShot(0, this, [this] { freeTheSize(); });
        return false;
    }

private:
    bool resizable() const { return box_.maximumHeight() == QWIDGETSIZE_MAX; }

    void freeTheSize()
    {
        if (!list_.isVisible() || resizable())
            return;
        const QSize opened = box_.size();
        box_.setMinimumSize(box_.layout()->totalMinimumSize().boundedTo(opened));
        box_.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        box_.setSizeGripEnabled(true);
        box_.resize(opened);
    }

    QMessageBox& box_;
    QTextEdit& list_;
};

// Tall enough for kShownLines lines under a sideways scroll bar, and as
// wide as the longest line where the screen has room, never narrower than
// kShownColumns.
void sizeForLines(QTextEdit& list)
{
    const QFontMetrics metrics(list.font());
    const int frame = 2 * list.frameWidth() + 2 * static_cast<int>(list.document()->documentMargin());
    const int scrollBar = list.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &list);
    list.setMinimumHeight(kShownLines * metrics.lineSpacing() + frame + scrollBar);
    list.setMaximumHeight(QWIDGETSIZE_MAX);
    int widest = kShownColumns * metrics.averageCharWidth();
    for (const QString& line : list.toPlainText().split('\n'))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    const QScreen* screen = list.screen();
    const int room = screen ? screen->availableGeometry().width() * 2 / 3 : widest;
    list.setMinimumWidth(std::min(widest, room) + frame + scrollBar);
    list.setLineWrapMode(QTextEdit::NoWrap);  // one failure a line; the list scrolls sideways
}

void saveList(QWidget* owner, const QString& text)
{
    const QString path = QFileDialog::getSaveFileName(owner, kSaveListTitle,
                                                      QDir::home().filePath(kListFileName), {}, nullptr,
                                                      QFileDialog::DontUseNativeDialog);
    if (path.isEmpty())
        return;
    QSaveFile file(path);
    const QByteArray bytes = (text + '\n').toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        showMessage(owner, QString(kListNotSavedText) + "\n" + file.errorString());
}

// Under the list, as the list's own: the box's row of buttons would close
// the box on every press.
void addListButtons(QMessageBox& box, QTextEdit& list)
{
    auto* row = new QHBoxLayout;
    auto* copy = new QPushButton(kCopyListCaption);
    auto* save = new QPushButton(kSaveListCaption);
    for (QPushButton* button : {copy, save}) {
        button->setAutoDefault(false);
        row->addWidget(button);
    }
    row->addStretch();
    if (auto* column = qobject_cast<QBoxLayout*>(list.parentWidget()->layout()))
        column->addLayout(row);
    const QString text = box.detailedText();
    QObject::connect(copy, &QPushButton::clicked, &box, [text] { QApplication::clipboard()->setText(text); });
    QObject::connect(save, &QPushButton::clicked, &box, [&box, text] { saveList(&box, text); });
}

} // namespace

void makeDetailsUsable(QMessageBox& box)
{
    auto* list = box.findChild<QTextEdit*>();
    if (!list || !list->parentWidget())
        return;
    sizeForLines(*list);
    addListButtons(box, *list);
    new ResizableDetails(box, *list);
}

} // namespace vantro
