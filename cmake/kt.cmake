# Project helpers: warnings, libraries with precompiled headers, QtTest executables.

set(KT_PCH_HEADERS
  <algorithm> <array> <atomic> <cmath> <cstdint> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <unordered_map> <variant> <vector> <filesystem>
  <nlohmann/json.hpp> <fmt/format.h>
  <QtCore/QString> <QtCore/QByteArray> <QtCore/QObject> <QtCore/QList> <QtCore/QHash>)

function(kt_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
endfunction()

# Sources compiled in batches (KT_UNITY_BUILD): alone, each spent most of its time on the headers and
# template instances the others of its target repeat. A name a source keeps to itself (an anonymous
# namespace) must therefore be unique within its target.
function(kt_unity target)
  if(KT_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KT_UNITY_BATCH})
    # Included by the batch file, a source counts as a header: gcc then warns of every type of its
    # anonymous namespace that a lambda or a class captures.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Test code is compiled unoptimised: the libraries under test keep the build's optimisation, and the
# optimiser spent a third of a two-core build on test sources whose own running time is negligible.
function(kt_test_code target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# A benchmark that links unoptimised test code keeps that code's copies of templates (strings, JSON) to itself:
# exported from the program, they took the place of the libraries' own optimised copies, so the libraries'
# figures measured unoptimised code.
function(kt_bench_links_test_code target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT APPLE)
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  endif()
endfunction()

# kt_pch_for(<out-var> <extra headers> <deps>): the object library that precompiles KT_PCH_HEADERS and the
# extra headers, made for the first library that asks. gcc takes a precompiled header only where every macro
# it was made with is defined alike, while the user's own macros (_EXPORTS, the Qt modules' _LIB) may be
# extra as long as its headers read none of them; so its maker has only the macros every user has: those of
# the first library's outside dependencies, which every library above it has too. A library where that fails
# gets a -Winvalid-pch warning and reads the headers itself.
function(kt_pch_for out headers deps)
  string(MD5 key "${headers}")
  get_property(owner GLOBAL PROPERTY KT_PCH_${key})
  if(NOT owner)
    get_property(n GLOBAL PROPERTY KT_PCH_COUNT)
    math(EXPR n "${n} + 1")
    set_property(GLOBAL PROPERTY KT_PCH_COUNT ${n})
    set(owner kt_pch_${n})
    set_property(GLOBAL PROPERTY KT_PCH_${key} ${owner})
    if(n EQUAL 1)
      set_property(GLOBAL PROPERTY KT_PCH_FIRST ${owner})
    endif()
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/kt_pch.cpp CONTENT "// The precompiled headers' own translation unit.\n")
    add_library(${owner} OBJECT ${CMAKE_BINARY_DIR}/kt_pch.cpp)
    list(FILTER deps EXCLUDE REGEX "^kt_")
    target_link_libraries(${owner} PRIVATE Qt6::Core nlohmann_json::nlohmann_json fmt::fmt ${deps})
    target_compile_definitions(${owner} PRIVATE QT_NO_KEYWORDS QT_NO_CAST_FROM_BYTEARRAY)
    set_target_properties(${owner} PROPERTIES AUTOMOC OFF POSITION_INDEPENDENT_CODE ON)
    target_precompile_headers(${owner} PRIVATE ${KT_PCH_HEADERS} ${headers})
    kt_warnings(${owner})
  endif()
  set(${out} ${owner} PARENT_SCOPE)
endfunction()

# kt_add_library(kt_core SOURCES a.cpp ... DEPS Qt6::Core ... [PCH extra headers])
function(kt_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(${name} ${KT_LIBRARY_TYPE} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  target_compile_definitions(${name} PUBLIC QT_NO_KEYWORDS QT_NO_CAST_FROM_BYTEARRAY)
  # Libraries that precompile the same headers share one precompiled header (kt_pch_for): each was 150 to
  # 400 MB and 10 to 40 s of compiler time. clang refuses one whose command line's macros differ at all.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    kt_pch_for(owner "${A_PCH}" "${A_DEPS}")
    target_precompile_headers(${name} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${name} PRIVATE ${KT_PCH_HEADERS} ${A_PCH})
  endif()
  kt_unity(${name})
  kt_warnings(${name})
  if(KT_LIBRARY_TYPE STREQUAL "SHARED")
    # Installed beside each other: each finds the others in its own folder.
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${name} LIBRARY DESTINATION ${KT_INSTALL_LIBDIR})
  endif()
endfunction()

# kt_add_test(tst_core SOURCES ... DEPS ... [GUI] [LABELS peer ...])
# One executable per folder; one CTest entry per test class, found from the
# KT_TEST_CLASS(Name) lines in the sources.
# main() is compiled once per tree (kt_test_main, kt_test_main_gui in tests/CMakeLists.txt), not once
# per executable: it was a quarter of the test sources compiled.
function(kt_add_test name)
  cmake_parse_arguments(A "GUI" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} kt_test_support Qt6::Test)
  if(A_GUI)
    target_compile_definitions(${name} PRIVATE KT_TEST_GUI=1)
    target_link_libraries(${name} PRIVATE kt_test_main_gui Qt6::Widgets)
    set(main kt_test_main_gui)
  else()
    target_link_libraries(${name} PRIVATE kt_test_main)
    set(main kt_test_main)
  endif()
  # The precompiled header of the main() object, built once per tree; one per executable cost about
  # 250 MB each and saved no time.
  target_precompile_headers(${name} REUSE_FROM ${main})
  # The tests include their own moc output; what is left to compile here is too little to repay the load.
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp
                              PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  kt_unity(${name})
  kt_warnings(${name})
  kt_test_code(${name})
  foreach(src ${A_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    set(lines)
    if(NOT EXISTS ${abs})
      continue()
    endif()
    file(STRINGS ${abs} lines REGEX "^KT_TEST_CLASS\\([A-Za-z0-9_]+")
    foreach(line ${lines})
      string(REGEX REPLACE "^KT_TEST_CLASS\\(([A-Za-z0-9_]+).*" "\\1" cls "${line}")
      add_test(NAME ${name}.${cls} COMMAND ${name} ${cls})
      set_tests_properties(${name}.${cls} PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KT_SOURCE_DIR=${CMAKE_SOURCE_DIR};LC_ALL=C.UTF-8"
        TIMEOUT 300)
      # Label by source file name, plus any labels given.
      file(STRINGS ${abs} peerline REGEX "^KT_TEST_LABELS\\(${cls},")
      set(labels ${A_LABELS})
      if(peerline)
        string(REGEX REPLACE "^KT_TEST_LABELS\\(${cls}, *([^)]*)\\).*" "\\1" extra "${peerline}")
        string(REPLACE " " ";" extra "${extra}")
        list(APPEND labels ${extra})
      endif()
      if(labels)
        set_tests_properties(${name}.${cls} PROPERTIES LABELS "${labels}")
      endif()
    endforeach()
  endforeach()
endfunction()

# moc read the whole standard library for each source, through the compiler's own include folders that
# CMake hands it: over a second for each test source, a tenth of a build. Those headers define no macro
# that changes what moc writes (Qt's and the project's do: a plugin's IID, Qt's Q_MOC_INCLUDE lines), so
# moc goes without them and writes the same.
# kt_moc_own_headers(<dir>) sets that moc on every target below <dir>; the top-level CMakeLists.txt calls it last.
get_target_property(KT_QT_MOC Qt6::moc IMPORTED_LOCATION)
set(kt_moc_drop ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
list(FILTER kt_moc_drop INCLUDE REGEX "/c\\+\\+/|/c\\+\\+$|/lib/gcc/|/clang/")
list(TRANSFORM kt_moc_drop REPLACE "(.+)" "-I\"\\1\"")
list(APPEND kt_moc_drop "-I\"\"")
string(JOIN " | " KT_MOC_DROP ${kt_moc_drop})
configure_file(${CMAKE_CURRENT_LIST_DIR}/moc.in ${CMAKE_BINARY_DIR}/kt_moc @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
function(kt_moc_own_headers dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(automoc ${t} AUTOMOC)
    if(automoc)
      set_target_properties(${t} PROPERTIES AUTOMOC_EXECUTABLE ${CMAKE_BINARY_DIR}/kt_moc)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kt_moc_own_headers(${sub})
  endforeach()
endfunction()

# kt_pch_for_programs(<dir>): the programs below <dir> that link a project library and are compiled as the
# libraries are (tools, benchmarks, the tests' helper programs) use the first precompiled header, whose
# macros every such program has; each compiled the standard library, the JSON library and QtCore alone.
function(kt_pch_for_programs dir)
  get_property(first GLOBAL PROPERTY KT_PCH_FIRST)
  if(NOT first)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(options ${t} COMPILE_OPTIONS)
    if(type STREQUAL "EXECUTABLE" AND NOT own AND NOT reuse AND "${libs}" MATCHES "(^|;)kt_"
       AND NOT "${options}" MATCHES "-O0|-fsanitize=fuzzer")
      target_precompile_headers(${t} REUSE_FROM ${first})
      get_target_property(bin ${t} BINARY_DIR)
      set_source_files_properties(${bin}/${t}_autogen/mocs_compilation.cpp TARGET_DIRECTORY ${t}
                                  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kt_pch_for_programs(${sub})
  endforeach()
endfunction()

# A libFuzzer target `name` of one source `name`.cpp over `libs`, built only with -DKT_FUZZ=ON and clang (preset
# "fuzz"). With SEEDS, every ordinary build with tests also replays the target's checks over the folder's seeds
# as the test `name`_seeds.
function(kt_fuzz_target name)
  cmake_parse_arguments(ARG "" "SEEDS" "LIBS" ${ARGN})
  if(KT_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${name}.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    kt_warnings(${name})
  endif()
  if(ARG_SEEDS AND KT_BUILD_TESTS AND NOT KT_FUZZ)
    add_executable(${name}_seeds ${PROJECT_SOURCE_DIR}/tools/fuzz/fuzz_seeds.cpp ${name}.cpp)
    target_compile_definitions(${name}_seeds PRIVATE FUZZ_TARGET="${name}")
    target_link_libraries(${name}_seeds PRIVATE kt_tool_cli ${ARG_LIBS})
    kt_warnings(${name}_seeds)
    add_test(NAME ${name}_seeds COMMAND ${name}_seeds ${ARG_SEEDS})
    set_tests_properties(${name}_seeds PROPERTIES TIMEOUT 300 LABELS "fuzz")
  endif()
endfunction()
