# The linker: LLVM's lld when the compiler can use it, else the compiler's default.
#
# `-DORRERIUM_LINKER=default` keeps the default linker; `-DORRERIUM_LINKER=lld` asks for lld
# (and fails the configuration without it); the default, `auto`, takes lld when a test link
# with it works. The fuzz tree (clang) includes this file too.
set(ORRERIUM_LINKER "auto" CACHE STRING "linker: auto (lld when it works), lld, or default")
set_property(CACHE ORRERIUM_LINKER PROPERTY STRINGS auto lld default)
if(NOT ORRERIUM_LINKER STREQUAL "default")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ORRERIUM_LLD_WORKS)
  if(ORRERIUM_LLD_WORKS)
    add_link_options(-fuse-ld=lld)
  elseif(ORRERIUM_LINKER STREQUAL "lld")
    message(FATAL_ERROR "ORRERIUM_LINKER=lld, but the compiler cannot link with lld (install lld)")
  else()
    message(STATUS "lld not found: linking with the compiler's default linker")
  endif()
endif()
