#include "frm_version.h"

#include "application_setup.h"
#include "progress_texts.h"
#include "placed_controls.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>

namespace vantro {
namespace {

// A straight line across the window, as a separator is drawn: one colour,
// one or two pixels high.
class HorizontalLine : public QWidget {
public:
    HorizontalLine(QWidget* parent, const char* name, QColor colour, int yTwips, int thickness)
        : QWidget(parent), colour_(colour)
    {
        setObjectName(name);
        // The lines run from beyond the left edge to far beyond the right.
        setGeometry(0, fromTwips(yTwips), parent->width(), thickness);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour_); }

private:
    QColor colour_;
};

// "ＭＳ Ｐ明朝" has no bold face of its own, nor have the Mincho faces that
// stand in for it, and the bold that FreeType makes of them is so faint at
// this size that it reads as regular beside the version line. Drawn twice,
// one pixel apart, the classic way to embolden a face without a bold, it reads as bold.
class OverstruckLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setFont(font());
        for (const int shift : {0, 1})
            style()->drawItemText(&painter, contentsRect().translated(shift, 0), alignment(), palette(),
                                  isEnabled(), text(), foregroundRole());
    }
};

QFont versionFont(const QString& family, qreal points)
{
    QFont font(family);
    font.setPointSizeF(points);
    font.setBold(true);
    return ownFont(font);
}

} // namespace

frm_Version::frm_Version(QWidget* parent) : FixedDialog(parent, "frm_Version", "バージョン情報", {3945, 1125})
{
    setWindowIcon(programIcon());

    Image1 = placeLabel(this, "Image1", {}, {180, 210, 480, 480});
    Image1->setPixmap(programIcon().pixmap(32, 32));
    Label1 = placeLabel(this, "Label1", kMakerNotice, {780, 930, 2775, 225});
    // The label reaches past the window's bottom edge: the text keeps to its top.
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label1->setFont(smallFont());
    // The white lines at 870 and the dark one at 885 make one separator.
    Line1[0] = new HorizontalLine(this, "Line1[2]", Qt::white, 870, 1);
    Line1[1] = new HorizontalLine(this, "Line1[3]", palette().color(QPalette::WindowText), 885, 2);
    Line1[2] = new HorizontalLine(this, "Line1[4]", Qt::white, 870, 1);
    Label2_1 = placeLabel(this, "Label2[1]", kVersionText, {1515, 525, 1515, 285});
    Label2_1->setFont(versionFont("Times New Roman", 9.75));
    Label3 = placeControl<OverstruckLabel>(this, "Label3", {1155, 180, 1815, 285});
    Label3->setText(kProgramTitle);
    Label3->setFont(versionFont(QStringLiteral("ＭＳ Ｐ明朝"), 11.25));

    Command1 = placeControl<QPushButton>(this, "Command1", {3075, 120, 795, 345});
    Command1->setText("OK");
    Command1->setDefault(true);
    connect(Command1, &QPushButton::clicked, this, &QDialog::accept);
}

void frm_Version::showModal(QWidget* parent)
{
    (new frm_Version(parent))->exec();
}

} // namespace vantro
