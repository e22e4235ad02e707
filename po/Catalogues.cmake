# The message catalogues: one .mo per language named in po/LINGUAS, built
# into <build>/locale/<lang>/LC_MESSAGES (a build's TORBELK_LOCALEDIR may
# point there) and installed to share/locale/<lang>/LC_MESSAGES.
# The target torbelk-pot extracts po/torbelk.pot from the sources again and
# merges it into every po/*.po.
find_program(TORBELK_MSGFMT msgfmt REQUIRED)

set(torbelk_po_dir ${CMAKE_CURRENT_LIST_DIR})
set(torbelk_mo_root ${CMAKE_BINARY_DIR}/locale)
file(STRINGS ${torbelk_po_dir}/LINGUAS torbelk_languages REGEX "^[^#]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${torbelk_po_dir}/LINGUAS)

set(torbelk_mo_files)
foreach(lang IN LISTS torbelk_languages)
  string(STRIP "${lang}" lang)
  set(mo ${torbelk_mo_root}/${lang}/LC_MESSAGES/${TORBELK_DOMAIN}.mo)
  add_custom_command(
    OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${torbelk_mo_root}/${lang}/LC_MESSAGES
    COMMAND ${TORBELK_MSGFMT} --check -o ${mo} ${torbelk_po_dir}/${lang}.po
    DEPENDS ${torbelk_po_dir}/${lang}.po
    COMMENT "Building the ${lang} message catalogue"
    VERBATIM)
  list(APPEND torbelk_mo_files ${mo})
  install(FILES ${mo} DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${lang}/LC_MESSAGES)
endforeach()
add_custom_target(torbelk_catalogues ALL DEPENDS ${torbelk_mo_files})

add_custom_target(torbelk-pot
  COMMAND bash ${torbelk_po_dir}/update-pot.sh
  COMMENT "Extracting po/torbelk.pot from the sources and merging it into po/*.po"
  VERBATIM)
