#include "catalog/commands.h"

#include "catalog/backup.h"

namespace catalog {

void register_commands(app::CommandTable& table) {
    table.bind<&backup_catalog>("backup_catalog");
}

}  // namespace catalog
