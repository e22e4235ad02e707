# Install rules for the programs and everything a desktop expects around them,
# and the Debian package (cpack -G DEB; packaging/build-deb.sh makes one).
#
#   bin/torbelk, bin/morvex
#   share/man/man1/torbelk.1.gz, morvex.1.gz
#   share/applications/torbelk.desktop
#   share/metainfo/org.example.torbelk.metainfo.xml   for software centres
#   share/icons/hicolor/<N>x<N>/apps/torbelk.png, scalable/apps/torbelk.svg
#   share/torbelk/TorBelk/          the ROX-Filer application directory
#   share/locale/<lang>/LC_MESSAGES/torbelk.mo
#   share/doc/torbelk/              README, copyright, changelog
include(GNUInstallDirs)

set(torbelk_data ${CMAKE_SOURCE_DIR}/data)
set(torbelk_gen ${CMAKE_BINARY_DIR}/desktop)

install(TARGETS torbelk morvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages, compressed as Debian wants them (-n: no name or time stamp,
# so the same page gives the same bytes).
find_program(TORBELK_GZIP gzip REQUIRED)
set(torbelk_man_pages)
# The pages in the tree read as installed from /usr (man -l shows them whole); a build
# under another catalogue folder writes that folder in. A long folder (a test prefix)
# may break after any "/".
string(REPLACE "/" "/\\:" TORBELK_LOCALEDIR_MAN "${TORBELK_LOCALEDIR}")
foreach(page torbelk morvex)
  set(source ${CMAKE_SOURCE_DIR}/man/${page}.1)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(FIND "${text}" "\"${page} ${PROJECT_VERSION}\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "man/${page}.1 does not name version ${PROJECT_VERSION} in its .TH line")
  endif()
  string(REPLACE "\\%/usr/share/locale/" "\\%${TORBELK_LOCALEDIR_MAN}/" text "${text}")
  file(CONFIGURE OUTPUT ${torbelk_gen}/man/${page}.1 CONTENT "${text}" @ONLY)
  add_custom_command(
    OUTPUT ${torbelk_gen}/man/${page}.1.gz
    COMMAND ${TORBELK_GZIP} -9nc ${torbelk_gen}/man/${page}.1 > ${torbelk_gen}/man/${page}.1.gz
    DEPENDS ${torbelk_gen}/man/${page}.1
    VERBATIM)
  list(APPEND torbelk_man_pages ${torbelk_gen}/man/${page}.1.gz)
endforeach()
install(FILES ${torbelk_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Desktop entry and icons.
install(FILES ${torbelk_data}/torbelk.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The AppStream entry that lets software centres list TorBelk.
configure_file(${torbelk_data}/org.example.torbelk.metainfo.xml.in
  ${torbelk_gen}/org.example.torbelk.metainfo.xml @ONLY)
install(FILES ${torbelk_gen}/org.example.torbelk.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${torbelk_data}/icons/hicolor/${size}x${size}/torbelk.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${torbelk_data}/icons/torbelk.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The ROX-Filer application directory. Its AppRun finds the programs by the
# path from its own folder to bin/, so the installed tree works under any
# prefix and wherever a package manager unpacks it.
set(TORBELK_APPDIR ${CMAKE_INSTALL_DATADIR}/torbelk/TorBelk)
file(RELATIVE_PATH TORBELK_APPDIR_TO_BINDIR
  ${CMAKE_INSTALL_FULL_DATADIR}/torbelk/TorBelk ${CMAKE_INSTALL_FULL_BINDIR})
file(RELATIVE_PATH TORBELK_BINDIR_TO_APPDIR
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR}/torbelk/TorBelk)
configure_file(${torbelk_data}/TorBelk/AppRun.in ${torbelk_gen}/TorBelk/AppRun @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
configure_file(${torbelk_data}/TorBelk/AppInfo.xml.in ${torbelk_gen}/TorBelk/AppInfo.xml @ONLY)
install(PROGRAMS ${torbelk_gen}/TorBelk/AppRun DESTINATION ${TORBELK_APPDIR})
install(FILES ${torbelk_gen}/TorBelk/AppInfo.xml ${torbelk_data}/TorBelk/.DirIcon
  DESTINATION ${TORBELK_APPDIR})

# Message catalogues.
include(${CMAKE_SOURCE_DIR}/po/Catalogues.cmake)

# Documents. Debian wants the changelog compressed like the manual pages.
add_custom_command(
  OUTPUT ${torbelk_gen}/changelog.gz
  COMMAND ${TORBELK_GZIP} -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog > ${torbelk_gen}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(torbelk_desktop_files ALL DEPENDS ${torbelk_man_pages} ${torbelk_gen}/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
  ${torbelk_gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/window.png ${CMAKE_SOURCE_DIR}/docs/window-run.png
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME torbelk)

# The Debian package. Its files go under /usr whatever the build's prefix.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torbelk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The TorBelk developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "picture converter for the ROX-Filer pinboard")
# Debian wants the extended description in lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION [=[
TorBelk converts pictures to another type and width. Drop pictures on its
icon on the ROX-Filer pinboard, or open them with it from a file manager: it
measures each picture, opens one small window where you pick an output type
(png, jpg, bmp, ico, tiff) and a width, and has its scaler morvex write every
picture beside the original, with the new size in its name.

morvex, the scaler, is a command of its own too: it reads png, jpeg, gif,
tiff, webp, bmp, ico, xpm, heic and heif, avif, jxl and svg and writes a
picture of exactly the size asked.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(TORBELK_MAINTAINER "TorBelk developers <torbelk@users.noreply.example.org>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TORBELK_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link come from dpkg-shlibdeps. Beside them: the
# commands TorBelk runs (sed and grep are essential, and lintian wants a
# version on a dependency on one), the window's font, and gdk-pixbuf, which
# morvex opens at run time for the picture types it does not decode itself,
# and the libraries morvex opens only when a picture needs them (HEIC/HEIF and
# AVIF, JPEG XL, SVG, colour profiles), which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "mediainfo, sed (>= 4.8), grep (>= 3.8), fonts-liberation, libgdk-pixbuf-2.0-0, \
libheif1, libjxl0.7, librsvg2-2, liblcms2-2")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "rox-filer")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Checks at packaging time: the build must read its catalogues from the
# package's folder, and morvex must use Debian's codec libraries.
configure_file(${CMAKE_SOURCE_DIR}/packaging/CPackCheck.cmake.in
  ${CMAKE_BINARY_DIR}/CPackTorBelkCheck.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackTorBelkCheck.cmake)

include(CPack)
