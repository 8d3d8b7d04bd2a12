#pragma once

#include <QDialog>

namespace vantro {

// What the program's fixed dialogs ask of the window manager: a title and a
// close button alone.
inline constexpr Qt::WindowFlags kFixedDialogFlags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                                                     | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint;

// A small modal window of fixed size, centred on the screen each time it is
// shown, without minimize or maximize buttons. It answers only its own
// buttons and the close box: Esc does nothing.
class FixedDialog : public QDialog {
    Q_OBJECT

protected:
    FixedDialog(QWidget* parent, const char* name, const QString& title, QSize clientTwips);

    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
};

} // namespace vantro
