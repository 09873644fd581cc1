# cmake -DFA_DIR=.../fontawesome-free -DOUTPUT=fontawesome.css -P fontawesome_css.cmake
# The icon core and the solid style in one sheet, with the font served beside it.
file(READ "${FA_DIR}/css/fontawesome.min.css" core)
file(READ "${FA_DIR}/css/solid.min.css" solid)
set(css "${core}\n${solid}\n")
# Only the woff2 face is shipped; every browser that runs the console reads it.
string(REPLACE ",url(../webfonts/fa-solid-900.ttf) format(\"truetype\")" "" css "${css}")
string(REPLACE "url(../webfonts/" "url(" css "${css}")
string(FIND "${css}" "../" stray)
if(NOT stray EQUAL -1)
  message(FATAL_ERROR "fontawesome stylesheet still refers to a file outside the served folder")
endif()
file(WRITE "${OUTPUT}" "${css}")
