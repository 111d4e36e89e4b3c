# Compiles every file under DIR into a GResource bundle as C source.
# Run with cmake -P, given:
#   DIR       the directory whose files go in (all of them, recursively)
#   PREFIX    the resource path they hang under, e.g. /zelka/ui
#   C_NAME    the C name of the bundle (functions <C_NAME>_get_resource, ...)
#   OUTPUT    the C file to write
#   COMPILER  glib-compile-resources
# The files are stored uncompressed so that every byte comes out as it went in.
# OUTPUT is only rewritten when its content changes, so an unchanged interface
# costs no recompilation.

foreach(var DIR PREFIX C_NAME OUTPUT COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "gresource.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${DIR}")
  message(FATAL_ERROR "gresource.cmake: ${DIR} is not a directory")
endif()

file(GLOB_RECURSE files RELATIVE "${DIR}" LIST_DIRECTORIES false "${DIR}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "gresource.cmake: ${DIR} holds no files")
endif()

set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${PREFIX}\">\n")
foreach(f IN LISTS files)
  string(REPLACE "&" "&amp;" escaped "${f}")
  string(REPLACE "<" "&lt;" escaped "${escaped}")
  string(REPLACE ">" "&gt;" escaped "${escaped}")
  string(REPLACE "\"" "&quot;" escaped "${escaped}")
  string(APPEND xml "    <file compressed=\"false\">${escaped}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")

set(xml_file "${OUTPUT}.gresource.xml")
set(tmp_c "${OUTPUT}.tmp.c")
file(WRITE "${xml_file}" "${xml}")
execute_process(
  COMMAND "${COMPILER}" --sourcedir "${DIR}" --generate-source --manual-register
          --c-name "${C_NAME}" --target "${tmp_c}" "${xml_file}"
  RESULT_VARIABLE status
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed for ${DIR}: ${errors}")
endif()
file(COPY_FILE "${tmp_c}" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${tmp_c}")
