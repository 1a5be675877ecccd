// The program's words for what SQLite says. A command's refusal or a job's failure often ends
// with the catalog's own message ("database is locked", "database or disk is full"); before
// such a sentence reaches a page, that message is put as the program says it: what happened to
// the library's catalog, what holds it when something does, and what the user can do.
//
// Only the two places where errors become the page's sentences call it (the command
// dispatcher's answer and a job's final state); everything below them keeps SQLite's own text,
// which the program's own decisions may test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mounts.h"

namespace catalog {

// `text` with every SQLite message in it replaced by the program's words; the rest of the
// sentence stays as it is, and a sentence that holds none comes back unchanged. Like the
// message it replaces, the program's words begin in lower case, for the page puts them after
// its own "Orrerium could not …:". `library_root` is the open library's folder, to name its
// drive and to find which process holds its catalog.
std::string in_plain_words(std::string_view text, const std::optional<std::filesystem::path>& library_root,
                           const platform::SystemRoots& roots = {});

}  // namespace catalog
