/*
 * Keeps one shared state, created on first use and reset in place.
 */
#include "transfer_state.h"

namespace vantro {

TransferState& transferState()
{
    static TransferState state;
    return state;
}

void resetTransferState()
{
    transferState() = TransferState{};
}

} // namespace vantro
