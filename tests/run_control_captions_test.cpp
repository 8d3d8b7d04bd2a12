// The window's caption during a run: its progress while it is minimized,
// and nothing of it otherwise.

#include "form1.h"
#include "modal_script.h"
#include "run_control_fixture.h"
#include "test_support.h"
#include "window_transfer_view.h"

#include <QMessageBox>

#include <optional>
#include <string>

namespace vantro::test {
namespace {

// The caption follows the window at each frame: the run tells only what it
// counts and how far it has got.
struct CaptionCase {
    const char* name;
    bool minimized;
    bool counting;
    std::string path;
    std::optional<int> percent;
    std::optional<std::string> caption;
};

class RunCaptions : public ::testing::TestWithParam<CaptionCase> {};

TEST_P(RunCaptions, ShowProgressOnlyWhileMinimized)
{
    const CaptionCase& c = GetParam();
    EXPECT_EQ(runCaption(c.minimized, c.counting, c.path, c.percent), c.caption);
}

INSTANTIATE_TEST_SUITE_P(
    , RunCaptions,
    ::testing::Values(CaptionCase{"counting_minimized", true, true, "/home/me/photos", std::nullopt, "Check:/photos"},
                      CaptionCase{"counting_a_bare_name", true, true, "photos", std::nullopt, "Check:photos"},
                      CaptionCase{"counting_shown", false, true, "/home/me/photos", std::nullopt, "Vantro"},
                      CaptionCase{"percent_minimized", true, false, "/a/f", 34, "Vntro:034%"},
                      CaptionCase{"past_a_hundred", true, false, "/a/f", 200, "Vntro:200%"},
                      CaptionCase{"restored", false, false, "/a/f", 34, "Vantro"},
                      CaptionCase{"nothing_handled_yet_keeps_it", true, false, "/a", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunControl, AMinimizedWindowShowsThePercentInItsCaption)
{
    writeFile("1", "");
    writeFile("2", "");
    form.showMinimized();
    QString minimizedCaption;
    script.then([&](QWidget* box) {
        minimizedCaption = form.windowTitle();
        pressMessageButton(QMessageBox::Ok)(box);
    });
    go();
    EXPECT_EQ(minimizedCaption, "Vntro:100%");
    expectScriptDone();
}

} // namespace
} // namespace vantro::test
