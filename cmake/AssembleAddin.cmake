# Assembles the teacher's pages for the add-in folder: the template's
# placeholders take the style sheets and scripts of src/larkspan/gui/frontend,
# and each quoted icon placeholder becomes the icon's address under images/.
# The add-in has no plug-in front ends of its own, so those placeholders
# become empty. Run as: cmake -DFRONTEND_DIR=... -DOUT_DIR=... [-DMATHJAX_DIR=...] -P AssembleAddin.cmake

foreach(var FRONTEND_DIR OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "AssembleAddin.cmake needs -D${var}=...")
  endif()
endforeach()

function(read_text rel out)
  set(path "${FRONTEND_DIR}/${rel}")
  if(EXISTS "${path}")
    file(READ "${path}" text)
  else()
    message(WARNING "front-end file missing: ${rel}")
    set(text "")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Files of a group joined with one line feed between two files.
function(read_group out)
  set(joined "")
  set(first TRUE)
  foreach(rel IN LISTS ARGN)
    read_text("${rel}" text)
    if(first)
      set(joined "${text}")
      set(first FALSE)
    else()
      string(APPEND joined "\n${text}")
    endif()
  endforeach()
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

read_text(index.html page)

set(styles VARIABLES variables.css RESET reset.css COMPONENTS components.css UTILITIES utilities.css
           APP app.css POPUP_LAYOUT popup-layout.css GUI_CUSTOM gui-custom.css)
list(LENGTH styles n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET styles ${i} name)
  list(GET styles ${j} rel)
  read_text("${rel}" text)
  string(REPLACE "/* __${name}_CSS__ */" "${text}" page "${page}")
endforeach()
string(REPLACE "/* __PLUGIN_STYLES__ */" "" page "${page}")

read_group(components components/toast.js components/modal.js components/context-menu.js
           components/mini-basket.js components/plugin-settings-modal.js)
read_text(js/api.js api)
read_group(pages pages/question-list.js pages/question-input.js pages/question-basket.js pages/auto-exam.js
           pages/usage-stats.js pages/change-log.js pages/settings.js)
read_text(index.js index)
string(REPLACE "// __COMPONENTS_JS__" "${components}" page "${page}")
string(REPLACE "// __API_JS__" "${api}" page "${page}")
string(REPLACE "// __PAGES_JS__" "${pages}" page "${page}")
string(REPLACE "// __INDEX_JS__" "${index}" page "${page}")
string(REPLACE "// __PLUGIN_SCRIPTS__" "" page "${page}")

set(icons
  LOGO app_icon.ico QUESTION_LIST question-list.svg QUESTION_INPUT question-input.svg BASKET basket.svg
  EXAM exam.svg USAGE_STATS usage-stats.svg CHANGE_LOG change-log.svg SETTINGS settings.svg BANK_KP bank-kp.svg
  KNOWLEDGE_POINTS knowledge-points.svg ADD add.svg EDIT edit.svg DELETE trash.svg TRASH trash.svg COPY copy.svg
  MOVE move.svg SEARCH search.svg PIN pin.svg EXPORT export.svg IMPORT import.svg DOWNLOAD download.svg
  FOLDER folder.svg LINK link.svg POPUP popup.svg CHECK check.svg CROSS cross.svg WARNING warning.svg
  TARGET target.svg NEW new.svg CHART chart.svg CHART_UP chart-up.svg BOOKS books.svg CAMERA camera.svg
  IMAGE image.svg EXPAND expand.svg COLLAPSE collapse.svg BANK bank.svg BANK_OPEN bank-open.svg FIRE fire.svg
  COLD cold.svg CLOCK clock.svg BULB bulb.svg INFO info.svg)
list(LENGTH icons n)
math(EXPR last "${n} - 1")
set(missing "")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET icons ${i} name)
  list(GET icons ${j} file)
  if(NOT EXISTS "${FRONTEND_DIR}/images/${file}")
    list(APPEND missing "__ICON_${name}__")
    continue()
  endif()
  set(p "__ICON_${name}__")
  set(url "images/${file}")
  string(REPLACE "\"${p}\"" "\"${url}\"" page "${page}")
  string(REPLACE "'${p}'" "\"${url}\"" page "${page}")
  string(REPLACE "\\x22${p}\\x22" "\\x22${url}\\x22" page "${page}")
endforeach()
if(missing)
  string(REPLACE ";" ", " missing "${missing}")
  message(WARNING "icons missing: ${missing}")
endif()
string(REGEX MATCHALL "__ICON_[A-Za-z0-9_]+__" left "${page}")
if(left)
  list(REMOVE_DUPLICATES left)
  string(REPLACE ";" ", " left "${left}")
  message(WARNING "icon placeholders left in the add-in page: ${left}")
endif()

file(MAKE_DIRECTORY "${OUT_DIR}")
file(WRITE "${OUT_DIR}/index.html.tmp" "${page}")
file(RENAME "${OUT_DIR}/index.html.tmp" "${OUT_DIR}/index.html")
file(REMOVE_RECURSE "${OUT_DIR}/images")
file(COPY "${FRONTEND_DIR}/images" DESTINATION "${OUT_DIR}")
if(DEFINED MATHJAX_DIR AND EXISTS "${MATHJAX_DIR}/mml-chtml.js")
  file(COPY "${MATHJAX_DIR}/" DESTINATION "${OUT_DIR}/lib/mathjax")
endif()
