# The compiler cache (ccache), with the settings this project needs set here rather than in the
# machine's ccache configuration, which stays whatever its owner made it.
#
# - Paths inside the source tree are hashed relative to it (CCACHE_BASEDIR), and the build
#   folder's own path is left out of the hash (CCACHE_NOHASHDIR): a fresh clone in another
#   folder, as CI makes, reuses what a clone elsewhere compiled before. Every absolute path of
#   the source or build tree is therefore kept off the compile lines (the unity units include
#   their files by relative path, and the paths the tests need are compiled into one file).
# - The cache holds at least ORRERIUM_CCACHE_MIN_SIZE (both trees CI builds, and some versions
#   of them); a machine whose cache is configured larger keeps its own size.
# ORRERIUM_CCACHE_BASE is the repository's root (the fuzz tree, a project of its own under
# tests/fuzz, sets it before including this file).
if(NOT ORRERIUM_CCACHE_BASE)
  set(ORRERIUM_CCACHE_BASE ${CMAKE_SOURCE_DIR})
endif()
find_program(CCACHE_PROGRAM ccache)
find_program(ENV_PROGRAM env)
set(ORRERIUM_CCACHE_MIN_SIZE "10" CACHE STRING "the least size in GB the compiler cache is let grow to")
if(CCACHE_PROGRAM AND ENV_PROGRAM)
  set(orrerium_ccache_env CCACHE_BASEDIR=${ORRERIUM_CCACHE_BASE} CCACHE_NOHASHDIR=1)
  execute_process(COMMAND ${CCACHE_PROGRAM} --get-config max_size
    OUTPUT_VARIABLE orrerium_ccache_size OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  # ccache prints sizes as 5.0G, 500.0M or 0 (no limit).
  set(orrerium_ccache_gb "")
  if(rc EQUAL 0 AND orrerium_ccache_size MATCHES "^([0-9.]+) ?([KMGT]i?)?B?$")
    set(number ${CMAKE_MATCH_1})
    set(unit ${CMAKE_MATCH_2})
    string(REGEX REPLACE "\\..*$" "" number "${number}")
    if(orrerium_ccache_size STREQUAL "0")
      set(orrerium_ccache_gb unlimited)
    elseif(unit MATCHES "^T")
      math(EXPR orrerium_ccache_gb "${number} * 1024")
    elseif(unit MATCHES "^G")
      set(orrerium_ccache_gb ${number})
    else()
      set(orrerium_ccache_gb 0)
    endif()
  endif()
  if(NOT orrerium_ccache_gb STREQUAL "unlimited" AND
     (orrerium_ccache_gb STREQUAL "" OR orrerium_ccache_gb LESS ORRERIUM_CCACHE_MIN_SIZE))
    list(APPEND orrerium_ccache_env CCACHE_MAXSIZE=${ORRERIUM_CCACHE_MIN_SIZE}G)
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${ENV_PROGRAM} ${orrerium_ccache_env} ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ENV_PROGRAM} ${orrerium_ccache_env} ${CCACHE_PROGRAM})
endif()
