// Files that stand at a photo's place without being the photo: the cases every test of a
// command that acts on a library file runs through, to see the guard refuse and nothing move.
// Each substitute replaces the file at `place` (the photo's `bytes` stay elsewhere, for the
// link), and `restore` puts the photo's own bytes back so that the test can end with the
// library consistency check.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testing_support {

struct FileSubstitute {
    const char* name;
    const char* what;  // the part of the guard's refusal that says what differs
    // Replaces the file at `place`, which holds `bytes`; `aside` is a free path outside the library.
    void (*apply)(const std::filesystem::path& place, const std::string& bytes, const std::filesystem::path& aside);
};

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline const std::vector<FileSubstitute>& file_substitutes() {
    static const std::vector<FileSubstitute> all = {
        {"other bytes of the same length", "its content is not what the catalog records",
         [](const std::filesystem::path& place, const std::string& bytes, const std::filesystem::path&) {
             std::string other = bytes;
             for (char& ch : other) ch = static_cast<char>(ch ^ 0x20);
             write_bytes(place, other);
         }},
        {"a file of another length", "bytes where the catalog records",
         [](const std::filesystem::path& place, const std::string& bytes, const std::filesystem::path&) {
             write_bytes(place, bytes + "!");
         }},
        {"a link to the photo's very bytes", "a link stands there in place of the file",
         [](const std::filesystem::path& place, const std::string& bytes, const std::filesystem::path& aside) {
             write_bytes(aside, bytes);
             std::filesystem::remove(place);
             std::filesystem::create_symlink(aside, place);
         }},
    };
    return all;
}

// Puts the photo's own bytes back at `place` (a link there is removed, not followed).
inline void restore_file(const std::filesystem::path& place, const std::string& bytes) {
    std::filesystem::remove(place);
    write_bytes(place, bytes);
}

}  // namespace testing_support
