# Build-time helpers: the compiler launcher, the debug-information level and
# the precompiled headers shared by the targets that parse the same heavy
# headers.  None of this changes what is compiled, only how often.

# ccache, when installed and no launcher was chosen.  Precompiled headers
# are cached only with these sloppiness settings, so they are added to
# whatever the user's ccache configuration already has.
find_program(HARBRIGHT_CCACHE ccache)
if(HARBRIGHT_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_C_COMPILER_LAUNCHER)
  execute_process(COMMAND ${HARBRIGHT_CCACHE} --get-config=sloppiness
    OUTPUT_VARIABLE harbright_sloppiness OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE "," ";" harbright_sloppiness "${harbright_sloppiness}")
  list(APPEND harbright_sloppiness pch_defines time_macros)
  list(REMOVE_ITEM harbright_sloppiness "")
  list(REMOVE_DUPLICATES harbright_sloppiness)
  string(REPLACE ";" "," harbright_sloppiness "${harbright_sloppiness}")
  set(harbright_launcher env CCACHE_SLOPPINESS=${harbright_sloppiness} ${HARBRIGHT_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${harbright_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${harbright_launcher})
  message(STATUS "Compiling through ccache (${HARBRIGHT_CCACHE})")
endif()

# Full debug information costs about a third of each compile; line tables
# still give file and line in sanitizer reports and crash traces.
set(HARBRIGHT_DEBUG_INFO "full" CACHE STRING "Debug information: full or lines")
set_property(CACHE HARBRIGHT_DEBUG_INFO PROPERTY STRINGS full lines)
if(HARBRIGHT_DEBUG_INFO STREQUAL "lines")
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
elseif(NOT HARBRIGHT_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "HARBRIGHT_DEBUG_INFO must be full or lines")
endif()

# Precompiled headers, only for code compiled without optimisation (the
# suites; the program too in a sanitizer or Debug build; CMakeLists.txt),
# and for the benchmarks, whose own warnings are set for it.
# Optimised, g++ 12 inlines differently with them and its optimisers report
# false -Warray-bounds faults in std::string temporaries, which -Werror turns
# into failed builds.  Unoptimised, a unit spends much of its time parsing
# the headers: a suite's unit compiles in about 60 % of its time without them.
# Off by default; the CI presets turn it on.
option(HARBRIGHT_PCH "Precompile the heavy library headers where the code is not optimised" OFF)

# Unity builds: a target's files are compiled a few at a time as one unit,
# so the headers and template instances they share are compiled once per
# unit rather than once per file.  Each unit keeps to one folder of a layer.
# Off by default, so that compile_commands.json names every source file for
# the editor's and the linters' tools; scripts/test turns them on.
option(HARBRIGHT_UNITY_BUILD "Compile a folder's files together, a few at a time" OFF)
set(HARBRIGHT_UNITY_BATCH_SIZE 8 CACHE STRING "Files per unit of a unity build")
# The core library's units are larger: its files share far more headers than
# they hold code, and a folder's files compile cleanly as one unit, so 16 a
# unit costs about a seventh less CPU than 8 in the normal build and a fifth
# less in the sanitizer build.
set(HARBRIGHT_CORE_UNITY_BATCH_SIZE 16 CACHE STRING "Files per unit of the core library's unity build")
# g++ takes every file a unit includes for a header, and a coroutine's frame
# holding a file-local type for a fault of that header.
set(HARBRIGHT_UNITY_OPTIONS $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)

# lld links the many test executables in a fraction of the default linker's
# time; the default linker stays when lld is missing or another was chosen.
find_program(HARBRIGHT_LLD ld.lld)
if(HARBRIGHT_LLD AND NOT CMAKE_EXE_LINKER_FLAGS MATCHES "-fuse-ld="
   AND NOT CMAKE_SHARED_LINKER_FLAGS MATCHES "-fuse-ld=")
  add_link_options(-fuse-ld=lld)
  message(STATUS "Linking with lld (${HARBRIGHT_LLD})")
endif()

# An executable that only carries a precompiled header for the executables
# that reuse it: they share its compile flags (PIE included), which a
# library's flags would not match.
function(harbright_pch_owner name)
  if(NOT HARBRIGHT_PCH)
    return()
  endif()
  cmake_parse_arguments(OWNER "" "" "HEADERS;LIBRARIES" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cc)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "int main() { return 0; }\n")
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${source})
  target_link_libraries(${name} PRIVATE ${OWNER_LIBRARIES})
  target_precompile_headers(${name} PRIVATE ${OWNER_HEADERS})
endfunction()

# Makes target reuse owner's precompiled header.
function(harbright_reuse_pch target owner)
  if(HARBRIGHT_PCH)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

# The headers most translation units parse; gtkmm only where views are
# compiled.
set(HARBRIGHT_PCH_BASE
  <algorithm> <chrono> <coroutine> <cstdint> <exception> <filesystem> <fstream> <functional> <map>
  <memory> <optional> <set> <sstream> <string> <string_view> <utility> <variant> <vector>
  <glib.h> <gio/gio.h> <libsoup/soup.h> <nlohmann/json.hpp>)
set(HARBRIGHT_PCH_VIEWS ${HARBRIGHT_PCH_BASE} <gtkmm.h>)
