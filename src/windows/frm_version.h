#pragma once

#include "fixed_dialog.h"
#include "program_version.h"

#include <array>

class QLabel;
class QPushButton;

namespace vantro {

// The version window: the product name, its version, the maker's notice and
// the program's icon.
class frm_Version : public FixedDialog {
    Q_OBJECT

public:
    explicit frm_Version(QWidget* parent);
    static void showModal(QWidget* parent);

    QPushButton* Command1;
    QLabel* Label3;
    QLabel* Label2_1;  // Label2(1), the only member of its control array
    QLabel* Label1;
    QLabel* Image1;
    std::array<QWidget*, 3> Line1;  // Line1(2), Line1(3), Line1(4)
};

} // namespace vantro
