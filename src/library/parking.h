// A file a removal parks in its run's staging folder ("recycle-…" below the library's own
// staging folder) before its catalog changes are saved. The parked name records the bytes the
// run proved when it parked the file: "<counter>.<content hash>_<the file's own name>", so that
// a launch finding the file there (the run's changes never saved, its row still live) proves it
// is the very file parked by its content, even where its row records only its length (a derived
// copy's row from before copies kept their hash). What follows the first "_" is the file's own
// name, as it always was; a name parked by an older version records no hash ("<counter>_<name>").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/utf8.h"
#include "library/file_guard.h"

namespace library {

namespace detail {

inline bool is_hash_text(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace detail

// The name `file` is parked under, the `counter`-th of its run, holding bytes whose content hash
// (BLAKE3, hex) is `content_hash`; without a hash, a name that records none.
inline std::string parked_name(uint64_t counter, const std::filesystem::path& file, std::string_view content_hash) {
    if (!detail::is_hash_text(content_hash)) return fmt::format("{:08}_{}", counter, file.filename().string());
    return fmt::format("{:08}.{}_{}", counter, content_hash, file.filename().string());
}

// What a parked name records: the file's own name (what follows the first "_", the whole name
// when there is none) and the content hash it was parked holding, when its name records one.
struct ParkedName {
    std::string own_name;
    std::optional<std::string> hash;
};
inline ParkedName read_parked_name(std::string_view parked) {
    const auto underscore = parked.find('_');
    if (underscore == std::string_view::npos) return {std::string(parked), std::nullopt};
    ParkedName out{std::string(parked.substr(underscore + 1)), std::nullopt};
    const std::string_view prefix = parked.substr(0, underscore);
    if (const auto dot = prefix.find('.'); dot != std::string_view::npos && detail::is_hash_text(prefix.substr(dot + 1)))
        out.hash = std::string(prefix.substr(dot + 1));
    return out;
}

// The parked file `name` in `folder` (opened without following a link), held open, when it is
// the file whose row records `size` bytes and, when the row records one, `row_hash`: proven by
// that hash, or, for a row that records none, by the hash its parking recorded. A row and a
// parking that both record no content prove nothing (a length alone is no proof): refused
// (Unproven), and the file stays where it is.
inline file_guard::Guarded<file_guard::Proven> prove_parked(const std::filesystem::path& folder, std::string_view name,
                                                            uint64_t size, const std::optional<std::string>& row_hash,
                                                            file_guard::Act act) {
    const auto roots = file_guard::Roots::library_only(folder);
    const std::filesystem::path relative{std::string(name)};
    const std::string shown = core::path_text(folder / relative);
    if (row_hash && !row_hash->empty())
        return file_guard::prove_file_named(roots, relative, size, *row_hash, act, shown);
    if (const auto parked = read_parked_name(name); parked.hash)
        return file_guard::prove_file_named(roots, relative, size, *parked.hash, act, shown);
    const std::string what =
        "neither its row nor its parking records its content, and a length is no proof that it is the file parked";
    return std::unexpected(file_guard::Refusal{
        file_guard::Refusal::Kind::Unproven,
        fmt::format("Orrerium did not {} {}: {}. Nothing was changed.", file_guard::act_verb(act), shown, what), what});
}

}  // namespace library
