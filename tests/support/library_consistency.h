// The library consistency check every test of a command that changes files ends with: the
// program's own check (library/consistency.h) as a GoogleTest assertion, and the end-of-test
// hook the shared fixtures keep.
//
// How a fixture keeps it: it owns a `ConsistencyCheck`, calls `checkpoint` just before every
// command it runs for the test (the fixtures with a command table do it by themselves) and
// `finish` when the test ends (its TearDown or destructor, once its jobs are done).
//   - At the first checkpoint the test's own setup is over. The photo rows the test wrote by
//     hand are made to describe the files it wrote for them (their size and the hash of the
//     bytes there: test rows carry made-up sizes and hashes), and what is still inconsistent
//     (rows for files the test did not write, on purpose) is the setup's own. A photo's
//     discrepancy is the same one wherever its row is moved. (A test whose point is a made-up
//     size opts out.)
//   - At each later checkpoint, photo rows the test added since the last one are its setup in
//     the same way, except for their size (rows the program wrote itself, which have their
//     history in photo_events, never are); any other discrepancy that appeared since is a fault of the commands that ran
//     (a photo's row naming another missing place, other bytes at its path, a file no row
//     names, an undo entry whose file is gone).
//   - `finish` fails the test (ADD_FAILURE) with every such fault and every discrepancy that
//     appeared after the last checkpoint.
// A test that acts by calling a module directly calls its fixture's `before_act()` (a
// checkpoint) before each act, and `setup_done()` after a change of its own between two acts
// (which takes everything as it stands as setup, every row made to describe its file again,
// size included); without any checkpoint the check is strict. A test that damages the library on purpose, or meets a fault that is mended
// elsewhere, calls `opt_out` with the reason: the reason is the record of why the check is off.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "settings/settings.h"

namespace testing_support {

// Every discrepancy of the library at `root` (one line each); a catalog that cannot be read
// is one line too.
std::vector<std::string> library_discrepancies(const std::filesystem::path& root, const settings::Settings& s = {});

// Succeeds when the library is consistent; the failure lists every discrepancy.
::testing::AssertionResult library_is_consistent(const std::filesystem::path& root, const settings::Settings& s = {});

// Every photo row not in `known` whose file is there as an ordinary file is made to describe
// it: the hash of its bytes now and, with `sizes`, its size (and its original_copy's); without,
// only the rows that already record the file's size. Only for a test's own setup, before
// anything it tests has run. Answers the ids of every photo row.
std::set<int64_t> record_files_as_they_are(const std::filesystem::path& root, const settings::Settings& s = {},
                                           const std::set<int64_t>& known = {}, bool sizes = true);

// Makes a photo row a test wrote by hand describe the `bytes` it wrote for it: its size (and its
// original_copy's) and the hash of those bytes as the content now (the made-up import hash the
// test may rely on stays). For fixture helpers that write a row and its file together.
void describe_file(catalog::Connection& conn, int64_t photo_id, std::string_view bytes);

class ConsistencyCheck {
  public:
    // The check is off for this test, for `reason`.
    void opt_out(std::string reason) { opted_out_ = std::move(reason); }
    bool opted_out() const { return opted_out_.has_value(); }

    // Just before a command runs (see above). `busy`: work of an earlier command is still
    // running, so the library is between two states and nothing is judged.
    void checkpoint(const std::filesystem::path& root, const settings::Settings& s, bool busy = false);
    // Everything as it stands now is the test's own setup (its rows made to describe its files
    // first): for a test that acts by calling a module directly, or that changed the library
    // itself between two acts.
    void setup_done(const std::filesystem::path& root, const settings::Settings& s);
    // Fails the test with every fault found. Nothing when opted out, or without a catalog at
    // the current schema step.
    void finish(const std::filesystem::path& root, const settings::Settings& s);

  private:
    void absorb(const std::filesystem::path& root, const settings::Settings& s, bool everything, bool sizes);
    std::optional<std::string> opted_out_;
    // What the library looked like (support/library_consistency.cpp) when the last look ended:
    // a checkpoint with nothing changed since has nothing to find.
    std::string state_after_last_look_;
    std::optional<std::set<std::string>> baseline_;
    std::set<int64_t> seen_photos_;
    std::vector<std::string> faults_;
};

}  // namespace testing_support
