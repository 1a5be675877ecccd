// One entry of a file's metadata as the catalog keeps it in `photo_metadata`: a key, its
// value and the group it is shown under.
#pragma once

#include <string>
#include <string_view>

namespace library {

enum class MetaGroup { Camera, Exposure, Location, Rights, Keywords, Dates, Other };

// The word stored in `photo_metadata.grp`: "camera", "exposure", … "other".
std::string_view group_word(MetaGroup group);

struct MetaRow {
    std::string key;
    std::string value;
    MetaGroup grp = MetaGroup::Other;
};

}  // namespace library
