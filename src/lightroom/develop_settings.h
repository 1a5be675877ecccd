// The develop settings of a Lightroom image as its XMP packet carries them: the Camera Raw
// settings (`crs:` attributes, and `crs:` elements whose items are joined with ", "), kept
// with the photo's whole Lightroom record as a record for the user, never applied. Reading is
// bounded whatever the packet: no further markup is read once 400 settings are held (the
// attributes of one tag are taken whole), every value is clipped, and reading stops at the
// first malformed markup keeping what came before.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lrcat {

inline constexpr std::size_t kMaxDevelopSettings = 400;

// The settings by name (the part after "crs:", as written; no namespace is resolved), the
// first occurrence of a name winning.
std::map<std::string, std::string> develop_settings(std::string_view packet);
// Those settings as compact JSON text with the keys in byte order; none when there are none.
std::optional<std::string> read_develop_settings(std::string_view packet);

}  // namespace lrcat
