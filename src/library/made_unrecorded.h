// The one file a run takes for its own with nothing recorded of what it is: the file at a name
// the run recorded before it made it, new and exclusively (never over anything), found after a
// kill that came between its making and the record of the file made. Every maker of such a
// file records what it made before it writes a byte into it, so the file is the run's only while
// it is still as made: an ordinary file holding nothing, with no second name. Anything else at
// that name (bytes in it, another name of the same file, a folder, a link) is left as it is.
#pragma once

#include <sys/stat.h>

namespace library {

inline bool made_and_never_recorded(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size == 0;
}

}  // namespace library
