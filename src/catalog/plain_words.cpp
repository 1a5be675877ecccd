/*
 * Turns SQLite's error texts inside a sentence into the program's own words. in_plain_words goes
 * through a table of known messages in order and replaces each occurrence in its own copy of the
 * text, calling an entry's function only once its message is found. For a lock message, that
 * function asks which processes hold the catalog. Where a message ends in a table or column name,
 * name_end finds how far the name reaches, so that it can be quoted in the new words. Nothing is
 * kept between calls.
 */
#include "catalog/plain_words.h"

#include <unistd.h>

#include <cctype>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "platform/file_locks.h"

namespace catalog {

namespace fs = std::filesystem;

namespace {

// SQLite's write-ahead log takes its writer's lock on this byte of the `-shm` file.
constexpr uint64_t kWalWriteLockByte = 120;

// Who holds the catalog's write lock, in a few words.
std::string holder_words(const std::optional<fs::path>& library_root, const platform::SystemRoots& roots) {
    if (!library_root) return "another program";
    const fs::path db = catalog_path(*library_root);
    // The suffix is added to the whole file name, so a catalog named x.db gives x.db-shm;
    // replacing the extension would ask about another file.
    auto holders = platform::write_lock_holders(fs::path(db.string() + "-shm"), kWalWriteLockByte, roots);
    // A catalog opened in exclusive locking mode is locked as a whole file, without the log.
    if (holders.empty()) holders = platform::write_lock_holders(db, std::nullopt, roots);
    std::vector<std::string> named;
    for (const auto& h : holders) {
        // The pid is tested before the program's name, or this process could be reported as
        // another Orrerium. The busy sentence compares this exact phrase to choose between "that
        // task" and "that program", so both places change together.
        if (h.pid == ::getpid()) named.push_back("another task of this Orrerium");
        else if (h.program == "orrerium") named.push_back(fmt::format("another Orrerium (process {})", h.pid));
        else if (!h.program.empty()) named.push_back(fmt::format("\u201c{}\u201d (process {})", h.program, h.pid));
        else named.push_back(fmt::format("process {}", h.pid));
    }
    if (named.empty()) return "another program";
    std::string out = named[0];
    // The last name is joined with "and", those before it with a comma: three holders give "a, b
    // and c", two give "a and b", and one never enters the loop.
    for (std::size_t i = 1; i < named.size(); ++i) out += (i + 1 == named.size() ? " and " : ", ") + named[i];
    return out;
}

std::string drive_words(const std::optional<fs::path>& library_root) {
    return library_root ? fmt::format("the drive that holds {}", library_root->string()) : "the library's drive";
}

std::string fault_note() { return " (a fault of Orrerium itself, not of your library; please report it)"; }

// The cast matters: isalnum is undefined for a negative char, which a byte of a UTF-8 letter can
// be. The full stop counts, so "photos.hash" is read as one name.
bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// The end of the name SQLite put after a message at `from`: one identifier, or a constraint's
// list of qualified columns ("photos.hash, photos.size").
std::size_t name_end(std::string_view text, std::size_t from) {
    // A full stop right after a name ends the sentence, not the name.
    const auto one = [&](std::size_t at) {
        const std::size_t start = at;
        while (at < text.size() && identifier_char(text[at])) ++at;
        while (at > start && text[at - 1] == '.') --at;
        return at;
    };
    std::size_t end = one(from);
    // A further name is taken only when it and the names before it are qualified. "photos.hash,
    // photos.size" is one list, while in "x, then stop" the comma belongs to the sentence and the
    // name ends at x. At the end of the text substr gives an empty view, which ends the loop.
    while (text.substr(end, 2) == ", ") {
        const std::size_t next = one(end + 2);
        const std::string_view column = text.substr(end + 2, next - end - 2);
        if (column.empty() || column.find('.') == std::string_view::npos ||
            text.substr(from, end - from).find('.') == std::string_view::npos)
            break;
        end = next;
    }
    return end;
}

// One message of SQLite: its text, whether an identifier follows it ("no such table: x"),
// and the program's words, given that identifier.
struct Message {
    // An entry with `named` set keeps its closing colon and space in `text`, so the identifier
    // starts right behind it.
    std::string_view text;
    bool named = false;
    std::function<std::string(std::string_view)> words;
};

}  // namespace

std::string in_plain_words(std::string_view text, const std::optional<fs::path>& library_root,
                           const platform::SystemRoots& roots) {
    // Dividing by 1000.0 keeps the fraction, and {:g} drops needless zeros: 2500 ms reads as 2.5
    // seconds, 5000 ms as 5.
    const double seconds = busy_timeout_ms() / 1000.0;
    const auto busy = [&](std::string_view) {
        // The holders are looked up while the sentence is made, not when the lock was refused;
        // when none is found by then, the words fall back to "another program".
        const std::string who = holder_words(library_root, roots);
        return fmt::format("the library's catalog is busy: {} has kept it locked for more than {:g} seconds, so nothing "
                           "could be written to it. Wait until {} is done or close it, then try again",
                           who, seconds, who == "another task of this Orrerium" ? "that task" : "that program");
    };
    // Each entry works on what the earlier ones left, so new words for one entry must not contain
    // the message of a later one, or they would be replaced in turn.
    const std::vector<Message> messages = {
        {"database is locked", false, busy},
        {"database table is locked", false, busy},
        {"database schema is locked", false, busy},
        {"database or disk is full", false,
         [&](std::string_view) {
             return fmt::format("{} is full, so the library's catalog could not take the change. Free some space on "
                                "it, then try again",
                                drive_words(library_root));
         }},
        {"attempt to write a readonly database", false,
         [&](std::string_view) {
             return std::string("the library's catalog cannot be written: its folder or drive is read-only. Make it "
                                "writable, then try again");
         }},
        {"disk I/O error", false,
         [&](std::string_view) {
             return fmt::format("{} could not read or write the library's catalog (an input/output error). Check that "
                                "the drive is still connected and sound, then try again",
                                drive_words(library_root));
         }},
        {"database disk image is malformed", false,
         [&](std::string_view) {
             return std::string("the library's catalog file is damaged, so Orrerium could not use it; it has not "
                                "changed the file. Put the catalog back from a backup of the library");
         }},
        {"file is not a database", false,
         [&](std::string_view) {
             return std::string("the file where the library's catalog belongs is not a catalog Orrerium can read; it "
                                "has not changed the file. Put the catalog back from a backup of the library");
         }},
        {"unable to open database file", false,
         [&](std::string_view) {
             return fmt::format("the library's catalog could not be opened: its folder is missing or cannot be read. "
                                "Check that {} is connected, then try again",
                                drive_words(library_root));
         }},
        // An older or damaged catalog, or the program's own fault: said as what the catalog lacks.
        {"no such table: ", true,
         [&](std::string_view name) { return fmt::format("the library's catalog has no table \u201c{}\u201d", name); }},
        {"no such column: ", true,
         [&](std::string_view name) { return fmt::format("the library's catalog has no column \u201c{}\u201d", name); }},
        {"UNIQUE constraint failed: ", true,
         [&](std::string_view name) {
             return fmt::format("the library's catalog already holds a row with the same \u201c{}\u201d", name);
         }},
        {"NOT NULL constraint failed: ", true,
         [&](std::string_view name) {
             return fmt::format("the library's catalog was given no value for \u201c{}\u201d", name);
         }},
        // What a read that found nothing answers.
        {"no more rows available", false,
         [&](std::string_view) { return std::string("it is not in the library's catalog"); }},
        {"SQL logic error", false,
         [&](std::string_view) { return "a statement Orrerium gave the library's catalog is wrong" + fault_note(); }},
    };
    std::string out(text);
    for (const auto& m : messages) {
        // The search goes on behind the words just put in. They can hold a library path or a
        // program's name, and a path containing the same message would otherwise be replaced
        // without end.
        for (std::size_t at = out.find(m.text); at != std::string::npos; at = out.find(m.text, at)) {
            std::size_t end = at + m.text.size();
            std::string_view name;
            if (m.named) {
                end = name_end(out, end);
                name = std::string_view(out).substr(at + m.text.size(), end - at - m.text.size());
            }
            // The words are built before the replacement because `name` is a view into `out`,
            // which the replacement overwrites and may move.
            const std::string words = m.words(name);
            out.replace(at, end - at, words);
            at += words.size();
        }
    }
    return out;
}

}  // namespace catalog
