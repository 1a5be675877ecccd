#include "updates/updater.h"

namespace updater {

// The build's release key text; empty when the build names none.
std::string_view release_key_text() { return ORRERIUM_UPDATE_PUBLIC_KEY; }

}  // namespace updater
