/*
 * Binds the name "backup_catalog" to its function in the given table.
 */
#include "catalog/commands.h"

#include "catalog/backup.h"

namespace catalog {

void register_commands(command::CommandTable& table) {
    table.bind<&backup_catalog>("backup_catalog");
}

}  // namespace catalog
