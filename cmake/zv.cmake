# Helpers every module uses so that adding a module touches only its own directory.
#
#   zv_module([SOURCES a.c b.cc ...] [LIBS dl z ...])
#       adds the sources (by default every *.c and *.cc of the directory) to the core
#       shared library and the directory to its public include path. Tests: a
#       test/CMakeLists.txt when there is one, else every test/*_test.cc becomes its own
#       test program <module>_<name>, so modules sharing a directory never edit one file.
#   zv_test(NAME name SOURCES t.cc ... [LIBS ...] [ENV VAR=VALUE ...])
#       a GoogleTest executable linked with the core library, registered with CTest;
#       tests/support/ (helpers shared by the tests of several modules) is on its
#       include path.
#   zv_program(NAME name SOURCES ... [LIBS ...])
#       a program linked with the core library.
#   zv_add_part_dirs()
#       adds every directory below the current one that has a CMakeLists.txt, at any
#       depth (apps/lanx/posix/vnetadm needs no build file in the folders between); a
#       directory below another one that has a build file is left to that one, and test/
#       directories to their module.

set(ZV_CORE zirozezozeviv)

function(zv_module)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS;PRIVATE_INCLUDES" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.c
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  else()
    list(TRANSFORM M_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  endif()
  target_sources(${ZV_CORE} PRIVATE ${M_SOURCES})
  target_include_directories(${ZV_CORE} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>)
  if(M_PRIVATE_INCLUDES)
    target_include_directories(${ZV_CORE} PRIVATE ${M_PRIVATE_INCLUDES})
  endif()
  if(M_LIBS)
    target_link_libraries(${ZV_CORE} PRIVATE ${M_LIBS})
  endif()
  file(GLOB _hdrs ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  install(FILES ${_hdrs} DESTINATION include/zorvik)
  if(ZV_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test/CMakeLists.txt)
    add_subdirectory(test)
  elseif(ZV_TESTS)
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*_test.cc)
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" _prefix "${_rel}")
    foreach(t ${_tests})
      get_filename_component(_stem ${t} NAME_WE)
      zv_test(NAME ${_prefix}_${_stem} SOURCES ${t})
    endforeach()
  endif()
endfunction()

function(zv_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  # Outside oracles (OpenSSL, zlib) are at hand for every test.
  # The test's own libraries come first: static libraries outside the core (raster,
  # image, ...) call into the core, so it must follow them on the link line.
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${ZV_CORE} GTest::gtest GTest::gtest_main
    GTest::gmock OpenSSL::Crypto ZLIB::ZLIB)
  target_compile_definitions(${T_NAME} PRIVATE
    ZV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZV_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    ZV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Helpers the tests of several modules share (the outside oracles).
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Several variables travel as one escaped list, or only the first would arrive.
  string(REPLACE ";" "\\;" _env "${T_ENV}")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${_env}")
endfunction()

# _zv_runpath(TARGET INSTALLED NEW LIB...): CMake pads the build-tree run-path it rewrites
# at install with an empty entry (the working directory), so set-uid copies of a program
# would load libraries from wherever they are started. TARGET's build-tree run-path
# instead names the directory of every shared library of ours among LIB and what they
# pass on; at install the copy INSTALLED (below the prefix) gets NEW. The run-path is kept
# as ZV_BUILD_RUNPATH for a second installed copy, which must change the same one.
function(_zv_runpath target installed new)
  set(_dirs)
  set(_todo ${ARGN})
  set(_seen)
  while(_todo)
    list(POP_FRONT _todo _l)
    if(NOT TARGET ${_l} OR _l IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_l})
    get_target_property(_type ${_l} TYPE)
    if(_type STREQUAL "SHARED_LIBRARY")
      list(APPEND _dirs "$<TARGET_FILE_DIR:${_l}>")
    endif()
    # What a library passes on is linked in too, so its directory is needed.
    if(_type STREQUAL "SHARED_LIBRARY" OR _type STREQUAL "STATIC_LIBRARY")
      get_target_property(_deps ${_l} INTERFACE_LINK_LIBRARIES)
      if(_deps)
        list(APPEND _todo ${_deps})
      endif()
    endif()
  endwhile()
  list(REMOVE_DUPLICATES _dirs)
  list(JOIN _dirs ":" _path)
  set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON ZV_BUILD_RUNPATH "${_path}")
  if(_path STREQUAL "")
    return()   # nothing shared of ours: no run-path at all
  endif()
  target_link_options(${target} PRIVATE "LINKER:-rpath,${_path}")
  install(CODE "file(RPATH_CHANGE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${installed}\"
                OLD_RPATH \"${_path}\" NEW_RPATH \"${new}\")")
endfunction()

function(zv_program)
  cmake_parse_arguments(P "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE ${P_LIBS} ${ZV_CORE})
  install(TARGETS ${P_NAME} RUNTIME DESTINATION bin)
  # Installed, the library directory beside its own (the loader ignores it for set-uid
  # programs outside the system's directories).
  _zv_runpath(${P_NAME} "bin/${P_NAME}" "$ORIGIN/../lib" ${ZV_CORE} ${P_LIBS})
endfunction()

# zv_library_runpath(TARGET): the run-path of an installed shared library outside the
# core, as a program's (from the libraries it links), and installed the directory it lies in.
function(zv_library_runpath target)
  get_target_property(_libs ${target} LINK_LIBRARIES)
  _zv_runpath(${target} "lib/$<TARGET_FILE_NAME:${target}>" "$ORIGIN" ${_libs})
endfunction()

function(zv_add_part_dirs)
  file(GLOB_RECURSE _lists LIST_DIRECTORIES false ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _lists)
  foreach(f ${_lists})
    get_filename_component(d ${f} DIRECTORY)
    get_filename_component(parent ${d} DIRECTORY)
    if(d MATCHES "/test$")
      continue()
    endif()
    if(parent STREQUAL CMAKE_CURRENT_SOURCE_DIR OR NOT EXISTS ${parent}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
