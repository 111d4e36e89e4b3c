# Builds the web interface in ui/ with npm. Defines:
#   zelka_ui            target that brings ui/build up to date
#   ZELKA_UI_BUILD_DIR  the built files (index.html, _app/, images) to embed
#   ZELKA_UI_STAMP      file touched after each successful build; depend on it
#
# The build runs again whenever a file under ui/src or ui/static, or one of
# the package and build configuration files, changes. The file lists are
# globbed with CONFIGURE_DEPENDS, so adding or removing a source file is
# noticed without re-running cmake by hand.

find_program(ZELKA_NPM npm REQUIRED)

cmake_path(SET ZELKA_UI_SOURCE_DIR NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../ui")
set(ZELKA_UI_BUILD_DIR "${ZELKA_UI_SOURCE_DIR}/build")
set(ZELKA_UI_STAMP "${CMAKE_BINARY_DIR}/ui/build.stamp")

file(GLOB_RECURSE _zelka_ui_inputs CONFIGURE_DEPENDS
  "${ZELKA_UI_SOURCE_DIR}/src/*"
  "${ZELKA_UI_SOURCE_DIR}/static/*")
list(APPEND _zelka_ui_inputs
  "${ZELKA_UI_SOURCE_DIR}/package.json"
  "${ZELKA_UI_SOURCE_DIR}/package-lock.json"
  "${ZELKA_UI_SOURCE_DIR}/svelte.config.js"
  "${ZELKA_UI_SOURCE_DIR}/vite.config.ts"
  "${ZELKA_UI_SOURCE_DIR}/tsconfig.json"
  "${ZELKA_UI_SOURCE_DIR}/scripts/check-build.mjs")
# Unit tests do not go into the built interface.
list(FILTER _zelka_ui_inputs EXCLUDE REGEX "\\.test\\.ts$")
# The list itself is an input: it is rewritten only when it changes, so a
# removed or renamed source file also leads to a new build.
set(_zelka_ui_input_list "${CMAKE_BINARY_DIR}/ui/inputs.txt")
string(REPLACE ";" "\n" _zelka_ui_input_text "${_zelka_ui_inputs}")
file(CONFIGURE OUTPUT "${_zelka_ui_input_list}" CONTENT "${_zelka_ui_input_text}\n" @ONLY)

# npm ci recreates node_modules and its .package-lock.json whenever the lock
# file is newer, so a fresh checkout builds with the pinned packages.
set(_zelka_ui_installed "${ZELKA_UI_SOURCE_DIR}/node_modules/.package-lock.json")
add_custom_command(
  OUTPUT "${_zelka_ui_installed}"
  COMMAND "${ZELKA_NPM}" ci --no-audit --no-fund
  WORKING_DIRECTORY "${ZELKA_UI_SOURCE_DIR}"
  DEPENDS "${ZELKA_UI_SOURCE_DIR}/package.json" "${ZELKA_UI_SOURCE_DIR}/package-lock.json"
  COMMENT "Installing the web interface's npm packages"
  VERBATIM USES_TERMINAL)

# index.html is named as an output too, so a deleted ui/build is rebuilt.
add_custom_command(
  OUTPUT "${ZELKA_UI_STAMP}" "${ZELKA_UI_BUILD_DIR}/index.html"
  COMMAND "${ZELKA_NPM}" run build
  COMMAND "${CMAKE_COMMAND}" -E touch "${ZELKA_UI_STAMP}"
  WORKING_DIRECTORY "${ZELKA_UI_SOURCE_DIR}"
  DEPENDS ${_zelka_ui_inputs} "${_zelka_ui_input_list}" "${_zelka_ui_installed}"
  COMMENT "Building the web interface"
  VERBATIM USES_TERMINAL)

add_custom_target(zelka_ui DEPENDS "${ZELKA_UI_STAMP}")
