// The five profiles of the tabs and the main window's place, kept in the
// settings file: shown at start-up, stored when a tab is left, when GO is
// pressed and when the window is closed.

#include "form1.h"
#include "settings_file.h"
#include "profile_numbers.h"
#include "tab_strip.h"
#include "twips.h"
#include "window_placement.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>

namespace vantro {
namespace {

const QString kLocation = "Location";

QSize& screenSizeForTesting()
{
    static QSize size;
    return size;
}

QSize screenSize()
{
    if (screenSizeForTesting().isValid())
        return screenSizeForTesting();
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->size() : QSize();
}

QSizeF inTwips(QSize pixels)
{
    return QSizeF(pixels) * kTwipsPerPixel;
}

} // namespace

void setScreenSizeForTesting(QSize pixels)
{
    screenSizeForTesting() = pixels;
}

void Form1::Form1_Load()
{
    Combo1->setCurrentIndex(0);
    Label1->setText(QString());
    currentSection_ = "Folder1";
    loadProfile();
    placeAsStored();
}

void Form1::placeAsStored()
{
    const QString left = Module1::getIni(kLocation, "Left");
    const QString top = Module1::getIni(kLocation, "Top");
    const QPointF at = openingPosition(left, top, inTwips(frameGeometry().size()), inTwips(screenSize()));
    // Where the desktop lets no program place its windows, this does nothing.
    move(qRound(at.x() / kTwipsPerPixel), qRound(at.y() / kTwipsPerPixel));
}

void Form1::storePlace()
{
    Module1::putIni(kLocation, "Left", coordinateText(static_cast<float>(pos().x() * kTwipsPerPixel)));
    Module1::putIni(kLocation, "Top", coordinateText(static_cast<float>(pos().y() * kTwipsPerPixel)));
}

void Form1::saveProfile()
{
    const QString& section = currentSection_;
    Module1::putIni(section, "IN", Text1[0]->text());
    Module1::putIni(section, "OUT", Text1[1]->text());
    Module1::putIni(section, "MODE", modeText(Combo1->currentIndex()));
}

void Form1::loadProfile()
{
    const QString& section = currentSection_;
    Text1[0]->setText(Module1::getIni(section, "IN"));
    Text1[1]->setText(Module1::getIni(section, "OUT"));
    Combo1->setCurrentIndex(modeFromText(Module1::getIni(section, "MODE")));
}

void Form1::TabStrip1_Click()
{
    saveProfile();  // into the profile being left
    currentSection_ = TabStrip1->selectedCaption();
    loadProfile();
    Label1->setText(QString());
}

} // namespace vantro
