#pragma once

#include "readout_label.h"

namespace vantro {

// The status line: a path in hand, on up to two lines. A path has few spaces
// to break at, so the text breaks anywhere when a word does not fit, and what
// does not fit in two lines is cut with an ellipsis.
class StatusLabel : public ReadoutLabel {
    Q_OBJECT

public:
    explicit StatusLabel(QWidget* parent) : ReadoutLabel(parent, Kind::Status) {}

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace vantro
