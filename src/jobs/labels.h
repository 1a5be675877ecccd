// What the user reads about a piece of work: one sentence and the area of the program where
// it can be followed and paused, per job kind.
#pragma once

#include <string>
#include <string_view>

#include "jobs/gate.h"

namespace jobs {

struct KindLabel {
    std::string sentence;
    std::string_view area;  // empty for kinds without a label
};
KindLabel kind_label(std::string_view kind);

// A holder from the caller's own sentence and page, falling back to the kind's label when
// the sentence is empty or looks like an identifier ("source_move").
GateHolder new_gate_holder(std::string_view kind, std::string_view what, std::string_view page);
// The same, for sentences built at run time ("Importing Trip").
GateHolder job_headline(std::string_view kind, std::string_view what, std::string_view page);

}  // namespace jobs
