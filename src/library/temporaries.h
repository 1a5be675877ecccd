// A writer's temporary files and whether their writer is gone: the one answer the launch's
// clean-up of the derived-copy caches, the staging folder's clean-up and the Go run's own end
// give to "was this left by a writer that has ended?".
//
// A temporary name carries the id of the process that writes it ("qz_<pid>_<n>.tmp" for a
// staging copy, "<stem>.<pid>.<n>.tmp" for a picture being written, "<name>.qz_<pid>_<n>.tmp"
// for a cache copy). The id alone cannot tell a writer from a later process that was given the
// same number; where the writer is recorded, its start time (the kernel's, in clock ticks since
// boot) is kept with it, and only a process with that id and that start time is the writer.
//
// A name proves nothing about a file by itself: callers remove only files in folders that are
// the program's own (the library's derived-copy caches) or that a run recorded before making
// them (staging_copies.h). Synchronous, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace temporaries {

// A process that writes temporaries: its id and, when known, its start time.
struct Writer {
    long pid = 0;
    std::optional<uint64_t> started;
};

// This process, with its start time.
Writer this_process();

// The writer's id a temporary name carries, in any of the three forms above; none for any other
// name (both numbers must be plain decimal, the id above 0).
std::optional<long> writer_of(std::string_view file_name);

// Whether the writer has ended: no process with its id is running, or (its start time known) the
// process with its id started at another time. This process, and a process with an unknown start
// time whose id is running, are never gone.
bool writer_gone(const Writer& writer);

// Whether `file_name` is a temporary whose writer (known only by the id in its name) has ended.
bool left_by_gone_writer(std::string_view file_name);

}  // namespace temporaries
