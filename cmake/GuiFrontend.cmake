# The desktop window's front end: the codec key shared by larkspan-gui and
# larkspan-pack-frontend, and the build step that fills gui_frontend/ beside
# the programs from the plain folder src/larkspan/gui/frontend/ and the
# formula library installed from npm (scripts/install-deps.sh).

# The codec only hides the front-end files from casual reading; it is no
# secret and protects nothing. Both programs are built with the same value.
set(LARKSPAN_FRONTEND_KEY "Lk7s-PaN#fr0nt3nd!9" CACHE STRING
    "Key of the front-end file codec: 19 printable ASCII characters (no quote or backslash)")
string(LENGTH "${LARKSPAN_FRONTEND_KEY}" _key_len)
if(NOT _key_len EQUAL 19 OR NOT LARKSPAN_FRONTEND_KEY MATCHES "^[ -~]+$"
   OR LARKSPAN_FRONTEND_KEY MATCHES "[\"\\\\]")
  message(FATAL_ERROR "LARKSPAN_FRONTEND_KEY must be 19 printable ASCII characters without quote or backslash")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/frontend_key.h.in
               ${CMAKE_BINARY_DIR}/generated/larkspan/gui/frontend_key.h @ONLY)

# The npm package folders of the formula library and its font.
set(LARKSPAN_MATHJAX_DIR "${CMAKE_SOURCE_DIR}/node_modules/mathjax" CACHE PATH
    "Folder of the npm package mathjax (version 4)")
set(LARKSPAN_MATHJAX_FONT_DIR "${CMAKE_SOURCE_DIR}/node_modules/@mathjax/mathjax-newcm-font" CACHE PATH
    "Folder of the npm package @mathjax/mathjax-newcm-font")

set(_fe_src ${CMAKE_SOURCE_DIR}/src/larkspan/gui/frontend)
set(_fe_out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/gui_frontend)
file(GLOB_RECURSE _fe_files CONFIGURE_DEPENDS ${_fe_src}/*)
set(_pack_args --source ${_fe_src} --out ${_fe_out})
set(_pack_deps ${_fe_files})
if(EXISTS ${LARKSPAN_MATHJAX_DIR}/package.json)
  list(APPEND _pack_args --mathjax ${LARKSPAN_MATHJAX_DIR})
  list(APPEND _pack_deps ${LARKSPAN_MATHJAX_DIR}/package.json)
  if(EXISTS ${LARKSPAN_MATHJAX_FONT_DIR}/package.json)
    list(APPEND _pack_args --mathjax-font ${LARKSPAN_MATHJAX_FONT_DIR})
    list(APPEND _pack_deps ${LARKSPAN_MATHJAX_FONT_DIR}/package.json)
  endif()
else()
  message(WARNING "MathJax not found at ${LARKSPAN_MATHJAX_DIR} (run scripts/install-deps.sh); "
                  "gui_frontend/ is packed without lib/")
endif()

if(NOT EXISTS ${_fe_src}/index.html)
  message(STATUS "No front-end template in ${_fe_src}: bin/gui_frontend is not packed")
  return()
endif()

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/gui_frontend.stamp
  COMMAND $<TARGET_FILE:larkspan-pack-frontend> ${_pack_args}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/gui_frontend.stamp
  DEPENDS larkspan-pack-frontend ${_pack_deps}
  COMMENT "Packing the desktop front end into bin/gui_frontend"
  VERBATIM)
add_custom_target(gui_frontend ALL DEPENDS ${CMAKE_BINARY_DIR}/gui_frontend.stamp)
