# Compiler flags and helper functions shared by every target of the project.

# -Wnull-dereference is on in every build, the optimised ones included, where it follows the
# paths of inlined code. The files that use Boost.Asio are built without it outside the debug
# build (nimbrel_no_null_dereference_warnings below): there it reports paths inside Asio's
# inlined scheduler that cannot be taken and that no code of ours can change.
set(NIMBREL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)

# nimbrel_no_null_dereference_warnings(<source> ...)
# Sources whose optimised builds leave -Wnull-dereference off (see above).
function(nimbrel_no_null_dereference_warnings)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES COMPILE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-Wno-null-dereference>)
endfunction()
if(NIMBREL_WERROR)
  list(APPEND NIMBREL_WARNINGS -Werror)
endif()

if(NIMBREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' static data holds millions of pointers; a position-dependent executable has
  # them resolved at link time instead of carrying a dynamic relocation for each.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Executables keep their debug information compressed: with the sanitizers each test binary
# would otherwise carry hundreds of megabytes of it.
add_link_options(-Wl,--compress-debug-sections=zlib)

# Static libraries are thin archives: they name their object files instead of holding a second
# copy of each, which halves what a build tree keeps of the libraries.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

if(NIMBREL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# nimbrel_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One library per subsystem; its headers are included as "<folder>/<file>.h" from src/.
#
# With NIMBREL_SHARED_LIBS each library is a shared library, built once and loaded by every
# program of the build tree (found through the programs' build RPATH), so the sanitized code is
# not linked again into each of them. Each library then also has a static twin, <name>_static,
# an archive of the same object files (built only when something links it): for what must carry
# its own copy of the code (see nimbrel_static_libraries and nimbrel_self_contained below).
function(nimbrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(NIMBREL_SHARED_LIBS)
    add_library(${name} SHARED ${ARG_SOURCES})
    # No <name>_EXPORTS definition: the objects compile as in the static build.
    set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
    add_library(${name}_static STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${name}>)
    set_property(GLOBAL APPEND PROPERTY NIMBREL_SHARED_LIBRARIES ${name})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${NIMBREL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# nimbrel_static_libraries(<out-var> <library> ...)
# The libraries as static archives: their static twins where the libraries are shared, the
# libraries themselves otherwise. For a shared object that keeps its own copy of the code.
function(nimbrel_static_libraries out)
  get_property(shared GLOBAL PROPERTY NIMBREL_SHARED_LIBRARIES)
  set(result "")
  foreach(item IN LISTS ARGN)
    if(item MATCHES "^::@")
      # The scope marks of target_link_libraries() called from another folder.
      continue()
    elseif(item IN_LIST shared)
      list(APPEND result ${item}_static)
    else()
      list(APPEND result ${item})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# nimbrel_self_contained(<out-var> <program>)
# The target of a copy of <program> that needs none of the build tree's shared libraries: the
# same sources linked with the static twins (built only when something depends on it). Without
# NIMBREL_SHARED_LIBS the program itself.
function(nimbrel_self_contained out program)
  if(NOT NIMBREL_SHARED_LIBS)
    set(${out} ${program} PARENT_SCOPE)
    return()
  endif()
  set(copy ${program}_self_contained)
  if(NOT TARGET ${copy})
    get_target_property(dir ${program} SOURCE_DIR)
    get_target_property(sources ${program} SOURCES)
    set(absolute "")
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
      list(APPEND absolute ${source})
    endforeach()
    add_executable(${copy} EXCLUDE_FROM_ALL ${absolute})
    set_target_properties(${copy} PROPERTIES OUTPUT_NAME ${program}
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/self-contained)
    # It is only shipped, never debugged: it leaves its debug sections out.
    target_link_options(${copy} PRIVATE -Wl,--strip-debug)
    set_property(GLOBAL APPEND PROPERTY NIMBREL_SELF_CONTAINED ${program})
  endif()
  set(${out} ${copy} PARENT_SCOPE)
endfunction()

# _nimbrel_take_links(<from> <to> <scope> <property> ...)
# Gives <to> what <from> links (the static twins of the shared libraries), under <scope>, and the
# values of <from>'s properties <property> ...
function(_nimbrel_take_links from to scope)
  get_target_property(links ${from} LINK_LIBRARIES)
  if(links)
    nimbrel_static_libraries(links ${links})
    target_link_libraries(${to} ${scope} ${links})
  endif()
  foreach(prop IN LISTS ARGN)
    get_target_property(value ${from} ${prop})
    if(value)
      set_property(TARGET ${to} APPEND PROPERTY ${prop} ${value})
    endif()
  endforeach()
endfunction()

# At the end of the configuration, when every folder has added to the libraries' and programs'
# links: the static twins link the twins of what their libraries link, the self-contained copies
# what their programs link, with the same compile settings.
function(_nimbrel_finish_static_twins)
  get_property(shared GLOBAL PROPERTY NIMBREL_SHARED_LIBRARIES)
  foreach(name IN LISTS shared)
    _nimbrel_take_links(${name} ${name}_static INTERFACE INTERFACE_INCLUDE_DIRECTORIES
      INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS INTERFACE_LINK_OPTIONS
      INTERFACE_SOURCES)
  endforeach()
  get_property(programs GLOBAL PROPERTY NIMBREL_SELF_CONTAINED)
  foreach(program IN LISTS programs)
    _nimbrel_take_links(${program} ${program}_self_contained PRIVATE INCLUDE_DIRECTORIES
      COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_OPTIONS)
  endforeach()
endfunction()
if(NIMBREL_SHARED_LIBS)
  cmake_language(DEFER CALL _nimbrel_finish_static_twins)
endif()

# nimbrel_executable(<name> SOURCES ... [DEPS ...])
# Every executable carries the version note (cmake/NimbrelVersionNote.cmake).
function(nimbrel_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${NIMBREL_VERSION_NOTE_SOURCE})
  target_compile_options(${name} PRIVATE ${NIMBREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# nimbrel_test(<name> SOURCES ... [DEPS ...])
# A GoogleTest binary run by CTest. Tests find their helper programs and data through
# NIMBREL_SOURCE_DIR and NIMBREL_BINARY_DIR.
function(nimbrel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/private_machine.cpp)
  target_compile_options(${name} PRIVATE ${NIMBREL_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    NIMBREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NIMBREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} nimbrel_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# nimbrel_benchmark(<name> SOURCES ... [DEPS ...])
# Benchmarks are built in every configuration and run once, briefly, by CTest (label "bench").
function(nimbrel_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${NIMBREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  add_test(NAME ${name} COMMAND ${name} --smoke)
  set_tests_properties(${name} PROPERTIES LABELS bench TIMEOUT 600)
endfunction()

# nimbrel_fuzzer(<name> SOURCES ... [DEPS ...])
# A libFuzzer target (LLVMFuzzerTestOneInput). With clang and NIMBREL_FUZZ it links libFuzzer;
# otherwise a small driver runs it over the seed files in fuzz/corpus/<name>, so every build keeps
# the targets compiling and CTest replays the seeds.
function(nimbrel_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${NIMBREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(NIMBREL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE nimbrel_fuzzdriver)
  endif()
  add_dependencies(nimbrel_fuzzers ${name})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  add_test(NAME ${name}.seeds COMMAND ${name} ${corpus})
  set_tests_properties(${name}.seeds PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
