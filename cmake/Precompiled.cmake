# The headers nearly every file includes, parsed once per target instead of once per unit: the
# standard library's, fmt's and nlohmann's JSON (and GoogleTest's for the tests). Parsing them
# was a fifth to a third of each unit's compile time. `-DORRERIUM_PCH=OFF` parses them in
# every unit as before.
#
# Only headers from outside the source tree are precompiled, so a change of ours never
# rebuilds a precompiled header; they are named in <> so that the generated header that
# includes them reads the same in every clone (the compiler cache, cmake/CompilerCache.cmake,
# then finds the precompiled header and the units compiled with it).
option(ORRERIUM_PCH "precompile the headers every unit includes" ON)
set(ORRERIUM_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <system_error> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# orrerium_precompile(<target> [<header>...]): the common headers and the ones named.
function(orrerium_precompile target)
  if(ORRERIUM_PCH)
    target_precompile_headers(${target} PRIVATE ${ORRERIUM_PCH_HEADERS} ${ARGN})
  endif()
endfunction()
