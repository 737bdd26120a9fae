# The installed layout of a packaged build (LARKSPAN_PACKAGED=ON) and its
# Debian package (cpack -G DEB, or scripts/package.sh).
#
# Everything the programs read beside themselves lies in one folder,
# <prefix>/lib/larkspan/bin: the five programs, the PDF module, the plug-in
# manifest schema (larkspan/plugin/), the encoded desktop front end
# (gui_frontend/), the add-in's pages (wps_addin/) and the window icon
# (images/larkspan_<size>.png). Built-in plug-ins would go to <prefix>/lib/larkspan/plugins,
# the folder above the programs. The programs a person starts are linked from
# <prefix>/bin. The teacher's data never goes below the prefix: an installed
# program keeps it in $XDG_DATA_HOME/Larkspan (~/.local/share/Larkspan).

if(NOT LARKSPAN_PACKAGED)
  return()
endif()

set(LARKSPAN_PACKAGE_MAINTAINER "Larkspan developers <larkspan@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

set(larkspan_app_dir lib/larkspan/bin)
set(larkspan_programs larkspan-server larkspan-worker larkspan-plugin-worker larkspan-watchdog)
if(TARGET larkspan-gui)
  list(APPEND larkspan_programs larkspan-gui)
endif()

install(TARGETS ${larkspan_programs} RUNTIME DESTINATION ${larkspan_app_dir})
install(TARGETS larkspan_pdf_render LIBRARY DESTINATION ${larkspan_app_dir})
install(FILES ${CMAKE_SOURCE_DIR}/src/larkspan/plugin/manifest.schema.json
        DESTINATION ${larkspan_app_dir}/larkspan/plugin)
install(DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/wps_addin DESTINATION ${larkspan_app_dir})
install(DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/gui_frontend DESTINATION ${larkspan_app_dir})
foreach(size IN LISTS LARKSPAN_ICON_SIZES)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/larkspan_${size}.png DESTINATION ${larkspan_app_dir}/images)
endforeach()

# <prefix>/bin: relative links to the programs a person starts (the others
# are started by these, from their own folder).
set(larkspan_link_dir ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${larkspan_link_dir})
foreach(prog larkspan-gui larkspan-server larkspan-watchdog)
  if(prog IN_LIST larkspan_programs)
    file(CREATE_LINK ../${larkspan_app_dir}/${prog} ${larkspan_link_dir}/${prog} SYMBOLIC)
    install(FILES ${larkspan_link_dir}/${prog} DESTINATION bin)
  endif()
endforeach()

# The window's menu entry and its icon in the hicolor theme.
if(TARGET larkspan-gui)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/larkspan.desktop DESTINATION share/applications)
  foreach(size IN LISTS LARKSPAN_ICON_SIZES)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/larkspan_${size}.png
            DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME larkspan.png)
  endforeach()
endif()

# Debian's documentation files: the copyright and the compressed changelog.
set(larkspan_doc_dir ${CMAKE_BINARY_DIR}/package-doc)
file(MAKE_DIRECTORY ${larkspan_doc_dir})
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${larkspan_doc_dir}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${larkspan_doc_dir}/changelog RESULT_VARIABLE larkspan_gzip_rc)
if(NOT larkspan_gzip_rc EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${larkspan_doc_dir}/changelog")
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${larkspan_doc_dir}/changelog.gz
        DESTINATION share/doc/larkspan)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME larkspan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Larkspan")
set(CPACK_PACKAGE_CONTACT "${LARKSPAN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LARKSPAN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Chinese text in the window and the papers; "open folder" goes through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "question bank and exam papers for teachers (澜岫题库)")
# The long description; CPack indents each line and puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Larkspan keeps questions in SQLite bank files, imports them from Word
documents, shows them with their formulas, collects them in a basket,
picks questions by rules and writes the exam paper as a Word document.
.
The package holds the desktop window (larkspan-gui), the local HTTP
server (larkspan-server) with its task and plug-in workers, and the
watchdog (larkspan-watchdog). Each user's banks live in
~/.local/share/Larkspan.")
include(CPack)
