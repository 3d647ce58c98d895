# Every source and header compiles on its own.  A unity build compiles a
# folder's files a few at a time as one unit, where a file may lean on what
# an earlier one included; a header is only ever compiled after whatever its
# includer put first.  The checks compile each file of a list as a unit of its
# own, with the compile flags and usage requirements of the target it belongs
# to, as a syntax check (cmake/syntax-only): no code is generated.
#
# Sources are checked only in a unity build (otherwise the build itself
# compiles each of them alone).  A header that a source includes before
# anything else is checked by that source; every other header through a file
# that includes only it.  The library headers most units parse come precompiled:
# the checks find what the program's own files forget of each other, and the
# dev preset (no precompiled headers) what they forget of the libraries.
option(HARBRIGHT_SELF_CONTAINED "Check that every source and header compiles on its own" OFF)

# The headers of the list that one of the sources includes first, before
# any other directive: such a header compiles on its own wherever its
# source does.
function(harbright_headers_included_first out)
  set(found "")
  foreach(source ${ARGN})
    file(STRINGS ${source} first REGEX "^[ \t]*#" LIMIT_COUNT 1)
    if(first MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      get_filename_component(folder ${source} DIRECTORY)
      foreach(base ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR} ${folder})
        if(EXISTS ${base}/${CMAKE_MATCH_1})
          get_filename_component(header ${base}/${CMAKE_MATCH_1} ABSOLUTE)
          list(APPEND found ${header})
          break()
        endif()
      endforeach()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# harbright_self_contained(<name> LIKE <target> [PCH <headers>...]
#                          SOURCES <files>... HEADERS <files>...
#                          [ALONE <sources compiled one a unit elsewhere>...])
function(harbright_self_contained name)
  if(NOT HARBRIGHT_SELF_CONTAINED)
    return()
  endif()
  cmake_parse_arguments(CHECK "" "LIKE" "PCH;SOURCES;HEADERS;ALONE" ${ARGN})
  set(files "")
  if(HARBRIGHT_UNITY_BUILD)
    list(APPEND files ${CHECK_SOURCES})
  endif()
  harbright_headers_included_first(checked ${CHECK_SOURCES} ${CHECK_ALONE})
  set(headers ${CHECK_HEADERS})
  if(checked)
    list(REMOVE_ITEM headers ${checked})
  endif()
  foreach(header ${headers})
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
