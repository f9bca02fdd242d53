# The two page libraries, built from web/ and embedded into the core as the RCDATA resources
# EMBEDDEDHTM (the view library, nblebhtml.dll) and TOASTERHTM (the toaster library,
# nbltstr.dll). Included from the core's CMakeLists.txt, so the embedded files and the core's
# objects live in one directory scope.
#
#   web/art/make_art.py               pictures and the icon font (rsvg-convert, Pillow, fontTools)
#   scripts/fetch-page-scripts.sh     jQuery 1.11.1 and 2.1.0 from npm (web/package-lock.json)
#   web/pagelib/nimbrel_pagelib.cpp   packs files into a resource-only PE file (type 23)
set(NIMBREL_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(NIMBREL_PAGES_OUT ${PROJECT_BINARY_DIR}/web)

# Debian's python3, where fontTools and Pillow are installed (not a python of the user's own).
find_program(NIMBREL_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT NIMBREL_SYSTEM_PYTHON)
  find_program(NIMBREL_SYSTEM_PYTHON python3 REQUIRED)
endif()
find_program(NIMBREL_NPM npm REQUIRED)

nimbrel_executable(nimbrel_pagelib
  SOURCES ${NIMBREL_WEB_DIR}/pagelib/nimbrel_pagelib.cpp
  DEPS nimbrel_platform)

add_custom_command(
  OUTPUT ${NIMBREL_PAGES_OUT}/npm/installed.stamp
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-page-scripts.sh ${NIMBREL_PAGES_OUT}/npm
  DEPENDS ${NIMBREL_WEB_DIR}/package.json ${NIMBREL_WEB_DIR}/package-lock.json
          ${PROJECT_SOURCE_DIR}/scripts/fetch-page-scripts.sh
  COMMENT "Installing the pages' npm packages"
  VERBATIM)

add_custom_command(
  OUTPUT ${NIMBREL_PAGES_OUT}/art/art.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${NIMBREL_PAGES_OUT}/art
  COMMAND ${NIMBREL_SYSTEM_PYTHON} ${NIMBREL_WEB_DIR}/art/make_art.py ${NIMBREL_PAGES_OUT}/art
  COMMAND ${CMAKE_COMMAND} -E touch ${NIMBREL_PAGES_OUT}/art/art.stamp
  DEPENDS ${NIMBREL_WEB_DIR}/art/make_art.py
  COMMENT "Drawing the pages' pictures and icon font"
  VERBATIM)

file(GLOB NIMBREL_VIEW_PAGES CONFIGURE_DEPENDS ${NIMBREL_WEB_DIR}/view/*)
file(GLOB NIMBREL_TOASTER_PAGES CONFIGURE_DEPENDS ${NIMBREL_WEB_DIR}/toaster/*)
set(jquery_1 ${NIMBREL_PAGES_OUT}/npm/node_modules/jquery-1.11.1/dist/jquery.js)
set(jquery_2 ${NIMBREL_PAGES_OUT}/npm/node_modules/jquery-2.1.0/dist/jquery.js)

add_custom_command(
  OUTPUT ${NIMBREL_PAGES_OUT}/nblebhtml.dll
  COMMAND nimbrel_pagelib ${NIMBREL_PAGES_OUT}/nblebhtml.dll
          --dir ${NIMBREL_WEB_DIR}/view --dir ${NIMBREL_PAGES_OUT}/art/view
          ${jquery_1}=JQUERY.JS ${jquery_1}=JQUERY-1.11.1.JS ${jquery_2}=JQUERY-2.1.0.JS
  DEPENDS nimbrel_pagelib ${NIMBREL_VIEW_PAGES} ${NIMBREL_PAGES_OUT}/art/art.stamp
          ${NIMBREL_PAGES_OUT}/npm/installed.stamp
  COMMENT "Packing the view page library"
  VERBATIM)

add_custom_command(
  OUTPUT ${NIMBREL_PAGES_OUT}/nbltstr.dll
  COMMAND nimbrel_pagelib ${NIMBREL_PAGES_OUT}/nbltstr.dll
          --dir ${NIMBREL_WEB_DIR}/toaster --dir ${NIMBREL_PAGES_OUT}/art/toaster
          ${jquery_1}=JQUERY.JS
  DEPENDS nimbrel_pagelib ${NIMBREL_TOASTER_PAGES} ${NIMBREL_PAGES_OUT}/art/art.stamp
          ${NIMBREL_PAGES_OUT}/npm/installed.stamp
  COMMENT "Packing the toaster page library"
  VERBATIM)

add_custom_target(nimbrel_page_libraries
  DEPENDS ${NIMBREL_PAGES_OUT}/nblebhtml.dll ${NIMBREL_PAGES_OUT}/nbltstr.dll)

nimbrel_resources(nimbrel_core GROUP nimbrel_pages ENTRIES
  RCDATA EMBEDDEDHTM ${NIMBREL_PAGES_OUT}/nblebhtml.dll
  RCDATA TOASTERHTM ${NIMBREL_PAGES_OUT}/nbltstr.dll)
add_dependencies(nimbrel_core nimbrel_page_libraries)
