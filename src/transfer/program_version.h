#pragma once

namespace vantro {

// What the version window and `--version` say.
inline constexpr char kVersionText[] = "Version 1.0.0";
inline constexpr char kMakerNotice[] = "© Vantro Project";

} // namespace vantro
