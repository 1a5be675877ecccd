// The labelled rows that show everything a read found in a file: every EXIF tag of every
// image directory, the fields of its XMP sidecar, and where the capture time and the place
// came from. Counts and byte sizes stand in for long arrays and binary blobs, and every limit
// here keeps one file's rows small however many tags or how long a comment it carries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "library/meta_row.h"
#include "metadata/xmp_sidecar.h"

namespace metadata {

inline constexpr std::size_t kMaxExifRows = 400;
inline constexpr std::size_t kMaxMetaRows = 512;
inline constexpr std::size_t kMaxRowValueBytes = 512;

// The group of an EXIF tag by its name (never by the directory it stands in).
library::MetaGroup exif_group(std::string_view tag_name);

// A value longer than 512 bytes cut at a character boundary at or before byte 512, with
// "[...]" appended; shorter values unchanged.
std::string cut_row_value(std::string_view value);

// Appends one row, unless the list already holds 512 rows or the value is empty; a value
// longer than 512 bytes is cut.
void push_meta_row(std::vector<library::MetaRow>& rows, library::MetaGroup group, std::string key, std::string_view value);

// EXIF rows in their shown order: by group, then key byte by byte; of rows with one key
// only the first in that order stays.
void sort_exif_rows(std::vector<library::MetaRow>& rows);

// The note added when a file carries more fields than are read.
std::string fields_truncated_note();

// The "Xmp:" rows of a sidecar, in their fixed order.
void append_xmp_rows(std::vector<library::MetaRow>& rows, const XmpFields& xmp);

}  // namespace metadata
