// How the test program sets up a new library's catalog. Every call of catalog::create_catalog
// in it (the tests' own and the program's, from setting up a vault or choosing a library
// folder in the settings) goes through a stand-in linked in its place (CMakeLists.txt): where
// the library has no catalog yet, the stand-in first puts there a copy of the catalog made once
// per build (support/fresh_catalog.h), with a vault id of its own, and then lets
// catalog::create_catalog open it, which finds it at the current version. Running every schema
// step from an empty file cost each new library about two seconds under the sanitizers, and
// the file is the same. Anything else (a catalog, log or journal already there, a link, a root
// that is no full path) goes straight to catalog::create_catalog.
#pragma once

namespace testing_support {

// While one lives, every new catalog in this process runs every schema step from an empty
// file, as the program does: for the tests of what a new catalog is made of.
class SchemaStepsFromEmpty {
  public:
    SchemaStepsFromEmpty();
    ~SchemaStepsFromEmpty();
    SchemaStepsFromEmpty(const SchemaStepsFromEmpty&) = delete;
    SchemaStepsFromEmpty& operator=(const SchemaStepsFromEmpty&) = delete;
};

}  // namespace testing_support
