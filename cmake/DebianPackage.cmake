# A Debian package of what `cmake --install` puts in place, under /usr:
# `cpack -G DEB` in a build folder. Its dependencies are read from the
# libraries the program links; what Qt loads at run time (translations) and
# the fonts the window asks for are named here.
set(VANTRO_PACKAGE_MAINTAINER "The Vantro developers <vantro@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME vantro)
set(CPACK_PACKAGE_VENDOR "The Vantro developers")
set(CPACK_PACKAGE_CONTACT "${VANTRO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "fonts-ipafont-gothic | fonts-japanese-gothic, fonts-ipafont-mincho | fonts-japanese-mincho, fonts-liberation2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copy or move what one folder holds into another")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
Vantro is a desktop utility with a Japanese interface that copies or moves
everything one folder tree holds into another folder, or copies only its
folder structure. Five folder pairs are kept as tabs; a folder or file that
already exists at the destination is confirmed in a small window.
.
A copy takes its name only once its data is on the disk, so a full disk, a
cancel or a power cut never leaves a half-written file under a real name.
Permissions, times, owners, extended attributes, ACLs, sparse files and hard
links are kept. The same program runs without a window from scripts, cron
and systemd timers.")

# What only the package holds: its copyright file and changelog, the manual
# pages compressed and the program stripped as Debian wants them.
set(CPACK_VANTRO_DEBIAN_FILES ${PROJECT_SOURCE_DIR}/data/debian)
set(CPACK_VANTRO_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_package_files.cmake)
include(CPack)
