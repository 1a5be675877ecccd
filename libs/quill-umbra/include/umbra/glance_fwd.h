// The closer look's types, only named: for headers that pass a pointer to one and should not
// pull in the comparison (umbra/glance.h defines it).
#pragma once

namespace umbra {
struct Glance;
struct Looks;
}
