#include "application_setup.h"

#include <QApplication>
#include <QDialog>
#include <QLibraryInfo>
#include <QLocale>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionComboBox>
#include <QSvgRenderer>
#include <QTimer>
#include <QTranslator>
#include <QWidget>

#include <algorithm>
#include <cstring>

namespace vantro {
namespace {

// Japanese gothic faces, best first; whichever is installed serves.
const QStringList kGothicFaces = {"IPAPGothic", "IPAGothic", "Noto Sans CJK JP", "VL PGothic", "TakaoPGothic"};
const QString kClassicGothic = QStringLiteral("ＭＳ Ｐゴシック");
const QString kClassicMincho = QStringLiteral("ＭＳ Ｐ明朝");
const QStringList kMinchoFaces = {"IPAPMincho", "IPAMincho", "Noto Serif CJK JP"};

// Texts of Qt's that its Japanese catalogue lacks.
class MissingJapaneseTexts : public QTranslator {
public:
    using QTranslator::QTranslator;

    bool isEmpty() const override { return false; }

    QString translate(const char* context, const char* sourceText, const char*, int) const override
    {
        // The type column of the folder picker.
        if (std::strcmp(context, "QAbstractFileIconProvider") != 0)
            return {};
        if (std::strcmp(sourceText, "Folder") == 0)
            return QStringLiteral("フォルダ");
        if (std::strcmp(sourceText, "Drive") == 0)
            return QStringLiteral("ドライブ");
        if (std::strcmp(sourceText, "Unknown") == 0)
            return QStringLiteral("不明");
        return {};
    }
};

// A modal dialog is shown again at once when it is minimized. Some window
// managers offer a minimize button on every dialog whatever it asks for, and
// hide the window that owns it along with it; a minimized dialog that holds
// the input would leave the program answering nothing.
class KeepModalDialogsShown : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::WindowStateChange) {
            auto* dialog = qobject_cast<QDialog*>(watched);
            if (dialog && dialog->isWindow() && dialog->isModal() && dialog->isMinimized())
                QTimer::singleShot(0, dialog, [dialog] {
                    dialog->showNormal();
                    dialog->activateWindow();
                });
        }
        return QObject::eventFilter(watched, event);
    }
};

// Qt's own texts, and what it words by locale (dates, numbers, sizes), are
// Japanese too whatever the system's language.
void installJapaneseTranslations(QApplication& app)
{
    const QLocale japanese(QLocale::Japanese, QLocale::Japan);
    QLocale::setDefault(japanese);
    app.installTranslator(new MissingJapaneseTexts(&app));
    auto* translator = new QTranslator(&app);
    if (translator->load(japanese, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(translator);
}

void registerFontSubstitutions(QApplication& app)
{
    QFont::insertSubstitutions(kClassicGothic, kGothicFaces);
    QFont::insertSubstitutions(kClassicMincho, kMinchoFaces);
    QFont::insertSubstitutions("Times New Roman", {"Liberation Serif", "DejaVu Serif"});
    // For the windows that Qt makes, such as the folder picker.
    app.setFont(windowFont());
}

QPixmap renderSvg(const QString& resource, QSize size)
{
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(resource);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    return pixmap;
}

// The window's layout was drawn for tighter controls than today's styles
// make: narrower tab padding, a narrower drop-down arrow and option circles
// no taller than their buttons let every control show whole. Buttons carry
// their captions alone, as the program's dialogs always have.
class CompactStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        if (metric == PM_TabBarTabHSpace)
            return 12;
        const int size = QProxyStyle::pixelMetric(metric, option, widget);
        if ((metric == PM_ExclusiveIndicatorWidth || metric == PM_ExclusiveIndicatorHeight) && widget)
            return std::min(size, widget->height());
        return size;
    }

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override
    {
        if (control != CC_ComboBox || (sub != SC_ComboBoxArrow && sub != SC_ComboBoxEditField))
            return QProxyStyle::subControlRect(control, option, sub, widget);
        const QRect frame = option->rect;
        const QRect arrow(frame.right() + 1 - kArrowWidth, frame.top(), kArrowWidth, frame.height());
        if (sub == SC_ComboBoxArrow)
            return arrow;
        return QRect(frame.left() + 1, frame.top() + 2, arrow.left() - frame.left() - 1, frame.height() - 4);
    }

private:
    static constexpr int kArrowWidth = 10;
};

} // namespace

void setUpApplication(QApplication& app)
{
    installJapaneseTranslations(app);
    registerFontSubstitutions(app);
    app.setStyle(new CompactStyle(QStyleFactory::create("Fusion")));
    app.setWindowIcon(programIcon());
    // The menu entry's name, which Wayland takes as the window's app id.
    app.setDesktopFileName("io.github.vantro.Vantro");
    app.installEventFilter(new KeepModalDialogsShown(&app));
}

QIcon programIcon()
{
    QIcon icon;
    for (const int size : {16, 32, 48, 64})
        icon.addPixmap(renderSvg(":/images/vantro.svg", {size, size}));
    return icon;
}

QPixmap bannerPixmap()
{
    return renderSvg(":/images/banner.svg", {234, 89});
}

QFont ownFont(QFont font)
{
    font.setResolveMask(QFont::AllPropertiesResolved);
    return font;
}

// Made from a family, not from the application's font, so that its other
// properties are Qt's defaults rather than a theme's.
QFont windowFont()
{
    QFont font(kClassicGothic);
    font.setFamilies(QStringList{kClassicGothic} + kGothicFaces);
    font.setPointSizeF(9);
    return ownFont(font);
}

QFont statusLineFont()
{
    QFont font(kClassicGothic);
    font.setPointSizeF(8.25);
    return ownFont(font);
}

QFont smallFont()
{
    QFont font = windowFont();
    font.setPointSizeF(8.25);
    return ownFont(font);
}

} // namespace vantro
