# Most of a clean build went into parsing the same standard, Qt and
# GoogleTest headers again for every file. Each target parses them once into
# a precompiled header, which every file of the target then starts from.
# Off checks that each file includes what it uses.
option(VANTRO_PRECOMPILED_HEADERS "Parse the headers most files include once per target" ON)

set(VANTRO_STANDARD_HEADERS
  <algorithm> <atomic> <chrono> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <string> <system_error> <utility> <vector>)
set(VANTRO_QT_CORE_HEADERS <QCoreApplication> <QFile> <QString> <QTimer>)
set(VANTRO_QT_WIDGETS_HEADERS
  ${VANTRO_QT_CORE_HEADERS}
  <QApplication> <QComboBox> <QLabel> <QLineEdit> <QMessageBox> <QPushButton> <QWidget>)
set(VANTRO_TEST_HEADERS ${VANTRO_STANDARD_HEADERS} <gtest/gtest.h>)

# vantro_precompile_headers(TARGET HEADER...)
function(vantro_precompile_headers target)
  if(VANTRO_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()
