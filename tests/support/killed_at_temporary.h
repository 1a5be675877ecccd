// A rewrite killed the moment its recorded temporary is written beside the file, before the
// rename, then the next launch's repair (support/killed_at_record.h).
#pragma once

#include "support/killed_at_record.h"
