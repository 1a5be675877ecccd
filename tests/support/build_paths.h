// Where this build's program is and where the source tree is, for the tests that start the
// program or read a committed fixture: ORRERIUM_BIN and ORRERIUM_SOURCE_DIR, each a C string.
//
// Every test file sees this header without including it (the build passes it to the compiler).
// The paths themselves are compiled into one small file the build writes (test_paths.cpp in the
// build folder): on every file's compile line, they would make each clone of the repository
// compile everything anew instead of reusing what the compiler cache holds.
#pragma once

namespace testing_support::build_paths {

extern const char program[];
extern const char source_dir[];

}  // namespace testing_support::build_paths

#define ORRERIUM_BIN (::testing_support::build_paths::program)
#define ORRERIUM_SOURCE_DIR (::testing_support::build_paths::source_dir)
