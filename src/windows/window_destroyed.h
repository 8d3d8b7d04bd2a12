#pragma once

namespace vantro {

class Form1;

// Another X client (a task manager, `xdotool windowclose`) may destroy the
// main window outright, without asking it to close. The program would then
// go on with nothing to show, and the one-window check would send every
// later start to it; instead it ends as a close ends it (Form1::endAsClosed).
void endWhenDestroyedFromOutside(Form1& form);

} // namespace vantro
