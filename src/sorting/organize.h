// Naming rules for filing a photo's file: the dated folder of the library's layout (the only
// place a dated folder name is composed), a file name that is safe to create on any file
// system the library may be copied to, and a name in a folder that is not taken yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace organize {

// The dated-folder layout of the library, from the `library_layout` setting.
struct LibraryLayout {
    enum class Form { YyyyMmMmm, YyyyMmMmmDd, YyyyMm, YyyyMmm, YyyyMmDd, Yyyy };
    Form form = Form::YyyyMmMmm;

    // Trimmed text compared exactly; absent or unknown text is the default yyyy_mm_mmm.
    static LibraryLayout parse(const std::optional<std::string>& text);
};

// The library-relative dated folder: "2024/03 MAR" for yyyy_mm_mmm, "2024/03 MAR/07",
// "2024/03", "2024/MAR", "2024/03/07", "2024". Month held to 1..12 and day to 1..31, 0
// counting as 1.
std::filesystem::path dated_folder(LibraryLayout layout, int32_t year, int32_t month, int32_t day);

// The name with every forbidden character (" * / : < > ? \ | and controls, and every byte
// that is not valid UTF-8) made "_", trimmed, trailing dots stripped, a reserved device name
// given a "_" (con.txt → con_.txt, NUL → NUL_), then cut to 100 characters (and 200 bytes);
// empty when nothing usable is left.
std::string clean_file_name(std::string_view name);

// The wanted name when it is safe to create as it is, else its cleaned form, else
// "file_<n>" with the next value of the process-wide counter.
std::string safe_file_name(const std::filesystem::path& folder, std::string_view wanted);

// <folder>/<safe name> when nothing is there, else the first free of <stem>_0001<ext> …
// <stem>_99999<ext>, else <stem>_<n><ext> with the next value of the process-wide counter.
// The caller still creates the file without replacing anything: the name may be taken
// between this look and the creation.
std::filesystem::path free_destination_name(const std::filesystem::path& folder, std::string_view wanted);

}  // namespace organize
