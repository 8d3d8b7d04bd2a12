#pragma once

#include "form1.h"
#include "transfer_run.h"

namespace vantro::test {

// Whether the window's run is past its count, with files to transfer.
inline bool countDone(const Form1& form)
{
    const TransferRun* run = form.currentRun();
    return run && run->result().totalFiles > 0;
}

} // namespace vantro::test
