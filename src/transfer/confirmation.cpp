#include "confirmation.h"

#include "transfer_state.h"

namespace vantro {

void applyFolderButton(int index)
{
    TransferState& s = transferState();
    switch (index) {
    case FOLDER_YES: s.answer = ANSWER_YES; break;
    case FOLDER_ALL: s.answer = ANSWER_ALL; s.folderOverwriteAll = true; break;
    case FOLDER_NO: s.answer = ANSWER_NO; break;
    case FOLDER_CANCEL: s.answer = ANSWER_CANCEL; break;
    }
}

void applyFileButton(int index)
{
    TransferState& s = transferState();
    switch (index) {
    case FILE_YES: s.answer = ANSWER_YES; break;
    case FILE_ALL: s.answer = ANSWER_ALL; s.fileOverwriteAll = true; break;
    case FILE_NO: s.answer = ANSWER_NO; break;
    case FILE_CANCEL: s.answer = ANSWER_CANCEL; break;
    // The transfer replaces this ANSWER_ALL at once by its decision from
    // the two time stamps.
    case FILE_IF_NEWER: s.answer = ANSWER_ALL; s.overwriteIfNewer = true; break;
    }
}

} // namespace vantro
