#include "catalog/commands.h"

#include "catalog/backup.h"
#include "catalog/cleanup.h"

namespace catalog {

void register_commands(app::CommandTable& table) {
    table.bind<&catalog_cleanup_preview>("catalog_cleanup_preview");
    table.bind<&catalog_cleanup_run>("catalog_cleanup_run");
    table.bind<&backup_catalog>("backup_catalog");
}

}  // namespace catalog
