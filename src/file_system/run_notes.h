#pragma once

// What a run met that its log tells once at the end, rather than item by
// item: set from any thread.

#include <atomic>
#include <cstdint>

namespace vantro::fso {

struct RunNotes {
    // OUT's filesystem sets a link's times and owner on what it points to,
    // so the links were left with the times and owner they were made with.
    std::atomic<bool> linkAttributesLeftAsMade{false};
    // Hidden temporaries of an earlier run, as a lost connection leaves
    // one beside the file it became, removed from OUT's folders.
    std::atomic<std::int64_t> leftoversRemoved{0};
};

} // namespace vantro::fso
