/*
 * Makes the text of a readout label available to screen readers and limits how often its changes
 * are told. The first ReadoutLabel installs a factory, through which Qt obtains an
 * AccessibleReadout that reads the label's current text on each query. PoliteAnnouncer works the
 * other way: it remembers the text last told for each label and sends events for the difference,
 * either when its pace allows or at once through announceNow().
 */
#include "readout_label.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QRegularExpression>

namespace vantro {
namespace {

// The figure's number: "071%" is 71.
int figureOf(const QString& text)
{
    static const QRegularExpression digits("\\d+");
    // toInt() reads base 10, so the leading zero does not matter; a text without digits gives 0.
    return digits.match(text).captured().toInt();
}

class AccessibleReadout : public QAccessibleWidget, public QAccessibleTextInterface, public QAccessibleValueInterface {
public:
    explicit AccessibleReadout(ReadoutLabel* label)
        : QAccessibleWidget(label, label->kind() == ReadoutLabel::Kind::Figure ? QAccessible::ProgressBar
                                                                                : QAccessible::StatusBar)
    {
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The casts matter: the result is a void pointer, and each base class sits at its own
        // address within the object.
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        // A Status label holds no number to report, so it is not offered as a value.
        if (type == QAccessible::ValueInterface && label()->kind() == ReadoutLabel::Kind::Figure)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text type) const override
    {
        if (type == QAccessible::Value || type == QAccessible::Description)
            return shown();
        // The name, among others, is left to the base class, so the changing text never replaces
        // it.
        return QAccessibleWidget::text(type);
    }

    // The text, read only, with no selection and no caret.
    QString text(int start, int end) const override { return shown().mid(start, end - start); }
    int characterCount() const override { return static_cast<int>(shown().size()); }
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    // Each character is given the whole label's rectangle; positions within the text are not
    // worked out.
    QRect characterRect(int) const override { return rect(); }
    int offsetAtPoint(const QPoint&) const override { return 0; }
    void scrollToSubstring(int, int) override {}
    // The whole text counts as one run without attributes, whatever offset is asked for.
    QString attributes(int, int* start, int* end) const override
    {
        *start = 0;
        *end = characterCount();
        return {};
    }

    QVariant currentValue() const override { return figureOf(shown()); }
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

private:
    ReadoutLabel* label() const { return static_cast<ReadoutLabel*>(widget()); }
    QString shown() const { return label()->text(); }
};

QAccessibleInterface* accessibleReadout(const QString& className, QObject* object)
{
    // The name check is what makes the static_cast valid; null leaves other classes to Qt's other
    // factories.
    if (className == QLatin1String(ReadoutLabel::staticMetaObject.className()) && object && object->isWidgetType())
        return new AccessibleReadout(static_cast<ReadoutLabel*>(object));
    return nullptr;
}

void tellChange(QLabel* label, const QString& before)
{
    const QString now = label->text();
    QAccessibleTextUpdateEvent update(label, 0, before, now);
    QAccessible::updateAccessibility(&update);
    QAccessibleEvent description(label, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&description);
    // The announcer holds plain QLabel pointers, so the cast may give null; such a label gets the
    // text and description events only.
    auto* readout = qobject_cast<ReadoutLabel*>(label);
    if (readout && readout->kind() == ReadoutLabel::Kind::Figure) {
        QAccessibleValueChangeEvent value(label, figureOf(now));
        QAccessible::updateAccessibility(&value);
    }
}

} // namespace

ReadoutLabel::ReadoutLabel(QWidget* parent, Kind kind) : QLabel(parent), kind_(kind)
{
    // A static initialiser runs once, so further labels do not install the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleReadout);
        return true;
    }();
    (void)installed;
}

PoliteAnnouncer::PoliteAnnouncer(std::vector<QLabel*> labels)
{
    // The texts present now count as told already. The labels are not owned and must outlive the
    // announcer's use of them.
    for (QLabel* label : labels)
        told_.push_back({label, label->text()});
    sinceLast_.start();
}

void PoliteAnnouncer::announceChanges()
{
    if (sinceLast_.elapsed() >= kPace.count())
        announceNow();
}

void PoliteAnnouncer::announceNow()
{
    // Restarted even when nothing is told, so the next paced check is a full kPace away.
    sinceLast_.restart();
    // The remembered texts stay as they are here, so a reader that becomes active later is told
    // the change since the last text told.
    if (!QAccessible::isActive())
        return;
    for (Told& told : told_) {
        // Steps in between are dropped: if "010%" was told and the label went through "011%" to
        // "012%", one change from "010%" to "012%" is sent.
        if (told.label->text() == told.text)
            continue;
        tellChange(told.label, told.text);
        told.text = told.label->text();
    }
}

} // namespace vantro
