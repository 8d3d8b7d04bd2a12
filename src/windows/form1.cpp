#include "form1.h"

#include "tree_transfer.h"

namespace vantro {

Form1::Form1(QWidget* parent) : QWidget(parent)
{
    setObjectName("Form1");
    setWindowTitle(QString::fromUtf8(kProgramTitle));
    setFixedSize(405, 226);  // 6075 x 3390 twips
}

} // namespace vantro
