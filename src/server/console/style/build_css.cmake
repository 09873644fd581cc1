# cmake -DNODE=node -DTAILWIND=cli.js -DCONFIG=tailwind.config.js -DINPUT=console.css -DOUTPUT=out.css
#       -P build_css.cmake
# Builds the console stylesheet and keeps the build log short: the builder's
# own progress lines ("Rebuilding...", "Done in …ms.") are dropped, anything
# else it says (a warning about the content paths, an error) is shown.
#
# The browser list bundled with the builder carries its own copy of the
# browser data, which it calls old some months after each release; the
# stylesheet does not depend on it (no prefixes are added), so that notice
# is switched off where it comes from.
set(ENV{BROWSERSLIST_IGNORE_OLD_DATA} 1)
execute_process(
  COMMAND "${NODE}" "${TAILWIND}" -c "${CONFIG}" -i "${INPUT}" -o "${OUTPUT}" --minify
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
string(REGEX REPLACE "(^|\n)(Rebuilding\\.\\.\\.|Done in [0-9]+ms\\.)(\n|$)" "\\1" out "${out}")
string(STRIP "${out}" out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The console stylesheet failed to build (${rc}):\n${out}")
endif()
if(NOT out STREQUAL "")
  message("${out}")
endif()
