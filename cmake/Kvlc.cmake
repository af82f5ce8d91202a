# Build helpers shared by every folder.
#
# Two worlds of source files: portable ones (standard C++, POSIX, third-party libraries) and
# Win32 ones (Wine's <windows.h>). A target belongs to one world; Win32 targets link
# `kvlc_win32_flags`, and executables that hold Win32 code are linked by wineg++.

include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

set(KVLC_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# A program links its libraries as one group: a lower layer calls the functions that a higher one
# defines under the names both know (RefreshFrame, PixmapBytePad, XvAdaptorsToJson, ...), so no
# library order can leave such a call unresolved.
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> -Wl,--start-group <LINK_LIBRARIES> -Wl,--end-group")

add_library(kvlc_portable_flags INTERFACE)
target_compile_options(kvlc_portable_flags INTERFACE ${KVLC_WARNINGS})
target_include_directories(kvlc_portable_flags INTERFACE ${PROJECT_SOURCE_DIR}/src)

if(KVLC_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KVLC_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# --- Win32 world -----------------------------------------------------------------------------
if(KVLC_WIN32)
  find_program(KVLC_WINEGXX NAMES wineg++ wineg++-stable PATHS /usr/lib/wine /usr/bin REQUIRED)
  find_program(KVLC_WRC NAMES wrc wrc-stable PATHS /usr/lib/wine /usr/bin REQUIRED)
  find_program(KVLC_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/bin REQUIRED)

  add_library(kvlc_win32_flags INTERFACE)
  target_compile_options(kvlc_win32_flags INTERFACE
    -fPIC -fshort-wchar ${KVLC_WARNINGS} -Wno-unknown-pragmas
    "SHELL:-isystem /usr/include/wine/wine/windows"
    "SHELL:-idirafter /usr/include/wine"
    # function-like macros go as raw options: CMake drops them from compile definitions
    "-D__declspec(x)=__declspec_##x"
    "-D__declspec_align(x)=__attribute__((aligned(x)))"
    "-D__declspec_allocate(x)=__attribute__((section(x)))")
  target_compile_definitions(kvlc_win32_flags INTERFACE
    WINE_UNICODE_NATIVE _REENTRANT WIN64 _WIN64 __WIN64 __WIN64__ WIN32 _WIN32 __WIN32 __WIN32__
    __WINNT __WINNT__ __WINE__
    "__stdcall=__attribute__((ms_abi))" "__cdecl=__stdcall" "__fastcall=__stdcall"
    "_stdcall=__stdcall" "_cdecl=__cdecl" "_fastcall=__fastcall"
    "__declspec_deprecated=__attribute__((deprecated))"
    "__declspec_dllimport=__attribute__((dllimport))"
    "__declspec_dllexport=__attribute__((dllexport))"
    "__declspec_naked=__attribute__((naked))"
    "__declspec_noinline=__attribute__((noinline))"
    "__declspec_noreturn=__attribute__((noreturn))"
    "__declspec_nothrow=__attribute__((nothrow))"
    "__declspec_novtable=__attribute__(())"
    "__declspec_selectany=__attribute__((weak))"
    "__declspec_thread=__thread"
    "__int8=char" "__int16=short" "__int32=int" "__int64=long"
    UNICODE _UNICODE)
  target_include_directories(kvlc_win32_flags INTERFACE ${PROJECT_SOURCE_DIR}/src)

  # Executables with Win32 code link through wineg++ under a pseudo linker language (libraries in
  # one group, as for portable executables below).
  set(CMAKE_WINECXX_LINK_EXECUTABLE
      "${KVLC_WINEGXX} <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> -Wl,--start-group <LINK_LIBRARIES> -Wl,--end-group")
endif()

# kvlc_win32_imports(<library> <file.cpp>): <file.cpp> names the system functions that the
# library's members call; it is compiled once and its object linked into every program that links
# the library, so wineg++ meets the names before any archive member (see SessionImportsWin32.cpp).
function(kvlc_win32_imports lib file)
  add_library(${lib}_imports OBJECT ${file})
  target_link_libraries(${lib}_imports PRIVATE kvlc_win32_flags)
  target_sources(${lib} INTERFACE $<TARGET_OBJECTS:${lib}_imports>)
endfunction()

# kvlc_resources(<target> <file.rc>...): compiles .rc files with wrc and links the .res files.
function(kvlc_resources target)
  foreach(rc IN LISTS ARGN)
    get_filename_component(abs ${rc} ABSOLUTE)
    get_filename_component(base ${rc} NAME_WE)
    get_filename_component(dir ${abs} DIRECTORY)
    # What the .rc file includes from its folder (Ninja ignores IMPLICIT_DEPENDS).
    file(GLOB included ${dir}/*.rc ${dir}/*.h ${dir}/*.ico ${dir}/*.bmp)
    set(res ${CMAKE_CURRENT_BINARY_DIR}/${target}_${base}.res)
    add_custom_command(OUTPUT ${res}
      COMMAND ${KVLC_WRC} --nostdinc -I/usr/include/wine/wine/windows -I${PROJECT_SOURCE_DIR}/resources
              -I${PROJECT_SOURCE_DIR}/src -fo${res} ${abs}
      DEPENDS ${abs} ${included} IMPLICIT_DEPENDS C ${abs}
      COMMENT "wrc ${rc}")
    target_sources(${target} PRIVATE ${res})
    set_source_files_properties(${res} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  endforeach()
endfunction()

# kvlc_win32_executable(<name> SOURCES ... LIBS ... [WINDOWS])
# Produces <name>.exe (launcher script) and <name>.exe.so.
function(kvlc_win32_executable name)
  cmake_parse_arguments(A "WINDOWS" "" "SOURCES;LIBS;RESOURCES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # A winelib program is a shared object: -fPIC (from the flags target), not -fPIE.
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE WINECXX SUFFIX ".exe" POSITION_INDEPENDENT_CODE OFF)
  target_link_libraries(${name} PRIVATE kvlc_win32_flags ${A_LIBS})
  if(A_WINDOWS)
    target_link_options(${name} PRIVATE -mwindows)
  else()
    target_link_options(${name} PRIVATE -mconsole)
  endif()
  if(A_RESOURCES)
    kvlc_resources(${name} ${A_RESOURCES})
  endif()
endfunction()

# Catch2 mains, one per world. Object libraries: winelib's start-up archive also defines main.
add_library(kvlc_catch_main_portable OBJECT ${PROJECT_SOURCE_DIR}/tests/catch_main.cpp)
target_link_libraries(kvlc_catch_main_portable PUBLIC kvlc_portable_flags)
if(KVLC_WIN32)
  add_library(kvlc_catch_main_win32 OBJECT ${PROJECT_SOURCE_DIR}/tests/catch_main.cpp
              ${PROJECT_SOURCE_DIR}/tests/win32_setup.cpp)
  target_link_libraries(kvlc_catch_main_win32 PUBLIC kvlc_win32_flags kvlc_util_win32)
  # Catch's wide-string support uses std::wstring, which the host's C++ library builds for a
  # 4-byte wchar_t: keep it off in the Win32 world.
  target_compile_definitions(kvlc_catch_main_win32 PUBLIC CATCH_CONFIG_NO_WCHAR DO_NOT_USE_WMAIN)
  target_compile_definitions(kvlc_catch_main_win32 PRIVATE KVLC_TEST_END_PROCESS)
endif()

# Each test is told its time-out in KVLC_TEST_TIMEOUT (seconds), so that it can say which step it
# was waiting for before the test runner ends it (tests/catch_main.cpp, tools/timeout). Set once the
# folder's tests are all added; every test helper below arranges it for its folder.
function(kvlc_test_timeouts_to_environment)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} TIMEOUT timeout)
    if(timeout)
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT KVLC_TEST_TIMEOUT=${timeout})
    endif()
  endforeach()
endfunction()
function(kvlc_tell_tests_their_timeouts)
  get_property(done DIRECTORY PROPERTY KVLC_TIMEOUTS_TOLD)
  if(NOT done)
    set_property(DIRECTORY PROPERTY KVLC_TIMEOUTS_TOLD ON)
    cmake_language(DEFER CALL kvlc_test_timeouts_to_environment)
  endif()
endfunction()

# kvlc_portable_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# A Catch2 program of the portable world, run natively.
function(kvlc_portable_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  kvlc_tell_tests_their_timeouts()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kvlc_catch_main_portable kvlc_portable_flags ${A_LIBS})
  target_compile_definitions(${name} PRIVATE KVLC_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "portable;${A_LABELS}" TIMEOUT ${A_TIMEOUT})
endfunction()

# Tests that need the display to themselves (the pointer, the focus, the stacking, what the screen
# shows) run through tools/alone.sh: one at a time (lock display_alone) on the second display and
# Wine prefix that the test command keeps for them, beside the other tests. By hand, without the
# test command, run them with ctest -j 1. `locks` are the test's other resource locks.
function(kvlc_add_test name alone timeout locks)
  if(alone)
    add_test(NAME ${name} COMMAND sh ${PROJECT_SOURCE_DIR}/tools/alone.sh ${ARGN})
    list(APPEND locks display_alone)
    # Started first: they follow each other on one display, so a late start leaves a core idle.
    set_tests_properties(${name} PROPERTIES COST 1000)
  else()
    add_test(NAME ${name} COMMAND ${ARGN})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
  if(locks)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
endfunction()

# kvlc_win32_test(<name> SOURCES ... LIBS ... [LABELS ...] [LOCKS ...] [TIMEOUT s] [ALONE])
# A Catch2 program of the Win32 world, run under Wine with the test command's Xvfb and prefix
# (ALONE: with the display to itself, see kvlc_add_test).
function(kvlc_win32_test name)
  if(NOT KVLC_WIN32)
    return()
  endif()
  cmake_parse_arguments(A "ALONE" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCES;ARGS;LOCKS" ${ARGN})
  kvlc_tell_tests_their_timeouts()
  kvlc_win32_executable(${name} SOURCES ${A_SOURCES} LIBS kvlc_catch_main_win32 ${A_LIBS}
                        RESOURCES ${A_RESOURCES})
  target_compile_definitions(${name} PRIVATE KVLC_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Through a file: Wine processes the test starts would otherwise hold ctest's output pipe.
  kvlc_add_test(${name} "${A_ALONE}" ${A_TIMEOUT} "${A_LOCKS}"
                sh ${PROJECT_SOURCE_DIR}/tools/wine-test.sh ${KVLC_WINE} $<TARGET_FILE:${name}>.so ${A_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS "win32;${A_LABELS}")
endfunction()

# kvlc_win32_test_part(<name> PROGRAM <win32 test target> FILTER <Catch filter> TIMEOUT s [ALONE])
# The cases of a Win32 test program that FILTER selects, as a test of their own (the program's own
# test leaves them out with ARGS "~<tag>"): a process of their own, and with ALONE the display to
# themselves.
function(kvlc_win32_test_part name)
  if(NOT KVLC_WIN32)
    return()
  endif()
  cmake_parse_arguments(A "ALONE" "PROGRAM;FILTER;TIMEOUT" "LOCKS" ${ARGN})
  kvlc_tell_tests_their_timeouts()
  kvlc_add_test(${name} "${A_ALONE}" ${A_TIMEOUT} "${A_LOCKS}"
                sh ${PROJECT_SOURCE_DIR}/tools/wine-test.sh ${KVLC_WINE} $<TARGET_FILE:${A_PROGRAM}>.so "${A_FILTER}")
  set_tests_properties(${name} PROPERTIES LABELS "win32")
endfunction()

# kvlc_win32_session_test(<name> TIMEOUT s [LOCKS ...] [ALONE] COMMAND ...): a script that runs
# Win32 programs (the client against the test server, probes) under the test command's Wine.
function(kvlc_win32_session_test name)
  if(NOT KVLC_WIN32)
    return()
  endif()
  cmake_parse_arguments(A "ALONE" "TIMEOUT" "LOCKS;COMMAND" ${ARGN})
  kvlc_tell_tests_their_timeouts()
  kvlc_add_test(${name} "${A_ALONE}" ${A_TIMEOUT} "${A_LOCKS}" ${A_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "win32")
endfunction()

# kvlc_fuzz_target(<name> SOURCES ... LIBS ... [RUNS n]): a libFuzzer program; the test
# command runs it for a short, bounded pass over its corpus folder (if any) plus random input.
function(kvlc_fuzz_target name)
  if(NOT KVLC_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "RUNS;CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kvlc_portable_flags ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT A_RUNS)
    set(A_RUNS 20000)
  endif()
  set(corpus)
  if(A_CORPUS)
    set(corpus ${A_CORPUS})
  endif()
  # The working corpus starts empty on every run, as on a fresh clone: a corpus kept from earlier
  # runs grows without bound and its replay, which no time limit covers, outlasts the test's timeout.
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  add_test(NAME ${name} COMMAND sh -c "rm -rf '${work}' && mkdir -p '${work}' && exec \"$0\" -runs=${A_RUNS} -max_total_time=60 -seed=1 -print_final_stats=0 \"$@\""
           $<TARGET_FILE:${name}> ${work} ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 120)
endfunction()

# The session test server (tools/testserver) runs on Debian's Python, which has the packages it
# needs: tests start it with ${KVLC_PYTHON3} ${KVLC_TESTSERVER} (see tools/testserver/README.md).
find_program(KVLC_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT KVLC_PYTHON3)
  find_program(KVLC_PYTHON3 NAMES python3 REQUIRED)
endif()
set(KVLC_TESTSERVER ${PROJECT_SOURCE_DIR}/tools/testserver/server.py)
