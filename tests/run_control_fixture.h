#pragma once

// What the tests of GO's run in the real window share: the window with a
// script for its modal windows, GO with typed paths, and the messages that
// end a run.

#include "form1.h"
#include "modal_script.h"
#include "test_support.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QTimer>

#include <chrono>
#include <map>
#include <string>

namespace vantro::test {

using Tree = std::map<std::string, std::string>;

inline const QString kDone = "Vantro: 処理を完了しました。";
inline const QString kCancelled = "Vantro: 処理をキャンセルしました。";

// The real window, shown, whose modal windows a script answers.
class RunControl : public TransferTest {
protected:
    RunControl() { form.show(); }

    // Types the two paths, picks the mode and runs GO's handler, which
    // returns once the run is over.
    void go(const QString& in, const QString& out, int mode = 0)
    {
        form.Text1[0]->setText(in);
        form.Text1[1]->setText(out);
        form.Combo1->setCurrentIndex(mode);
        form.Command1_Click();
    }
    void go() { go(pathText(src), pathText(dst)); }

    // The script's answers were all used and nothing else came.
    void expectScriptDone()
    {
        EXPECT_TRUE(script.done());
        EXPECT_EQ(script.unexpected, 0) << script.seen.join(" | ").toStdString();
    }

    // GO from within the application's event loop, as in the program; the
    // loop ends after GO's handler at the latest. Returns once it has.
    void goInTheApplication()
    {
        QTimer::singleShot(0, &form, [this] {
            go();
            QCoreApplication::exit(0);
        });
        const Deadline deadline(std::chrono::seconds(60), "the application's event loop");
        QCoreApplication::exec();
    }

    bool idle() const
    {
        return form.Command1->text() == "GO" && form.Text1[0]->isEnabled() && form.Text1[1]->isEnabled()
               && form.Combo1->isEnabled() && form.Command2[0]->isEnabled() && form.Command2[1]->isEnabled();
    }

    Form1 form;
    ModalScript script;
};

} // namespace vantro::test
