# Hardening flags for every target, added after the flags the environment
# passes (CFLAGS, CXXFLAGS, LDFLAGS). A flag the environment already chooses
# is left to it, so that a stronger or deliberately different choice stays.

include(CheckPIESupported)
include(CheckSourceCompiles)

# Executables link as PIE (their objects are position independent already).
check_pie_supported()

# Configurations whose flags for LANG optimise: the last -O option counts.
function(murrel_optimising_configs lang out)
  set(result)
  foreach(config ${CMAKE_CONFIGURATION_TYPES} ${CMAKE_BUILD_TYPE})
    string(TOUPPER "${config}" upper)
    set(flags " ${CMAKE_${lang}_FLAGS} ${CMAKE_${lang}_FLAGS_${upper}}")
    string(REGEX MATCHALL " -O[^ ]*" levels "${flags}")
    list(POP_BACK levels level)
    if(level AND NOT level STREQUAL " -O0")
      list(APPEND result ${config})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

foreach(lang C CXX)
  set(flags " ${CMAKE_${lang}_FLAGS}")
  if(NOT flags MATCHES " -f(no-)?stack-protector")
    add_compile_options($<$<COMPILE_LANGUAGE:${lang}>:-fstack-protector-strong>)
  endif()
  if(NOT flags MATCHES " -f(no-)?stack-clash-protection")
    add_compile_options($<$<COMPILE_LANGUAGE:${lang}>:-fstack-clash-protection>)
  endif()

  # The C library's checked functions need optimisation; the compiler or the
  # environment may define the macro already.
  set(CMAKE_REQUIRED_FLAGS -O2)
  set(CMAKE_REQUIRED_QUIET ON)
  check_source_compiles(${lang} [[
#ifdef _FORTIFY_SOURCE
#error already fortified
#endif
int main(void) { return 0; }
]] MURREL_${lang}_FORTIFY_UNSET)
  # Level 3 also checks sizes known only at run time, such as those of the
  # library's buffers; the C library takes it from GCC 12 and clang 9 on and
  # treats it as 2 before.
  set(CMAKE_REQUIRED_FLAGS "-O2 -D_FORTIFY_SOURCE=3")
  check_source_compiles(${lang} [[
#include <string.h>
#if !defined __USE_FORTIFY_LEVEL || __USE_FORTIFY_LEVEL < 3
#error no checks of sizes known at run time
#endif
int main(void) { return 0; }
]] MURREL_${lang}_FORTIFY_3)
  unset(CMAKE_REQUIRED_FLAGS)
  set(level 2)
  if(MURREL_${lang}_FORTIFY_3)
    set(level 3)
  endif()
  murrel_optimising_configs(${lang} optimising)
  if(MURREL_${lang}_FORTIFY_UNSET AND optimising)
    list(JOIN optimising "," configs)
    add_compile_definitions(
      $<$<AND:$<COMPILE_LANGUAGE:${lang}>,$<CONFIG:${configs}>>:_FORTIFY_SOURCE=${level}>)
  endif()
endforeach()
# The command and the library are C++: their checked functions come with
# the configurations that optimise C++.
set(MURREL_FORTIFIED_CONFIGS ${optimising})

set(linker_flags " ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}")
if(NOT linker_flags MATCHES "-z,now|-z now")
  add_link_options(-Wl,-z,relro,-z,now)
endif()
