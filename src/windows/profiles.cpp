// The five profiles of the tabs and the main window's place, kept in the
// settings file: shown at start-up, stored when a tab is left, when GO is
// pressed and when the window is closed. Only values that changed are
// stored, and the file is written on the settings layer's own thread: a tab
// switch during a large copy would otherwise wait for the disk's flushes.

#include "form1.h"
#include "later_writes.h"
#include "settings_file.h"
#include "ini_text.h"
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

// Stores, with one write, those of the values that a read would not already
// give back.
void storeChanged(std::vector<settings::Setting> values)
{
    std::erase_if(values, [](const settings::Setting& value) {
        return Module1::getIni(value.section, value.key) == ini::readBackOf(value.value);
    });
    settings::storeLater(std::move(values));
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
    storeChanged({{kLocation, "Left", coordinateText(static_cast<float>(pos().x() * kTwipsPerPixel))},
                  {kLocation, "Top", coordinateText(static_cast<float>(pos().y() * kTwipsPerPixel))}});
}

void Form1::saveProfile()
{
    const QString& section = currentSection_;
    std::vector<settings::Setting> values = {{section, "IN", Text1[0]->text()}, {section, "OUT", Text1[1]->text()}};
    // A MODE such as "1.5" selects the same list entry as its plain number:
    // rewriting it would change nothing. A missing one is written once.
    const QString storedMode = Module1::getIni(section, "MODE");
    if (storedMode.isEmpty() || modeFromText(storedMode) != Combo1->currentIndex())
        values.push_back({section, "MODE", modeText(Combo1->currentIndex())});
    storeChanged(std::move(values));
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
