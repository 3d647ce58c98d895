# Every source and header compiles on its own.  A unity build compiles a
# folder's files a few at a time as one unit, where a file may lean on what
# an earlier one included; a header is only ever compiled after whatever its
# includer put first.  The checks compile each file of a list as a unit of its
# own, with the compile flags and usage requirements of the target it belongs
# to, as a syntax check (cmake/syntax-only): no code is generated.
#
# Sources are checked only in a unity build (otherwise the build itself
# compiles each of them alone); headers always, each through a file that
# includes only it.  The library headers most units parse come precompiled:
# the checks find what the program's own files forget of each other, and the
# dev preset (no precompiled headers) what they forget of the libraries.
option(HARBRIGHT_SELF_CONTAINED "Check that every source and header compiles on its own" OFF)

# harbright_self_contained(<name> LIKE <target> [PCH <headers>...]
#                          SOURCES <files>... HEADERS <files>...)
function(harbright_self_contained name)
  if(NOT HARBRIGHT_SELF_CONTAINED)
    return()
  endif()
  cmake_parse_arguments(CHECK "" "LIKE" "PCH;SOURCES;HEADERS" ${ARGN})
  set(files "")
  if(HARBRIGHT_UNITY_BUILD)
    list(APPEND files ${CHECK_SOURCES})
  endif()
  foreach(header ${CHECK_HEADERS})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${header})
    set(unit ${CMAKE_BINARY_DIR}/self-contained/${relative}.cc)
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${header}\"\n" @ONLY)
    list(APPEND files ${unit})
  endforeach()
  if(NOT files)
    return()
  endif()
  add_library(${name} OBJECT ${files})
  target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${CHECK_LIKE},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:${CHECK_LIKE},COMPILE_DEFINITIONS>)
  target_compile_options(${name} PRIVATE $<TARGET_PROPERTY:${CHECK_LIKE},COMPILE_OPTIONS>)
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF
    CXX_COMPILER_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/syntax-only)
  if(CHECK_PCH AND HARBRIGHT_PCH)
    target_precompile_headers(${name} PRIVATE ${CHECK_PCH})
  endif()
endfunction()
