/*
 * Binds the upkeep command names to their handlers, whose parameters and results the table takes
 * from the function itself.
 */
#include "upkeep/catalog_backup.h"
#include "upkeep/catalog_cleanup.h"
#include "upkeep/upkeep.h"

namespace upkeep {

void register_upkeep_commands(command::CommandTable& table) {
    // Only the backup settler is registered here; `register_removal_settler` needs a
    // `CallContext`, which this function is not given.
    register_backup_settler();
    table.bind<&delete_photo>("delete_photo");
    table.bind<&verify_library>("verify_library");
    table.bind<&archive_batch>("archive_batch");
    table.bind<&delete_batch_row>("delete_batch_row");
    table.bind<&storage_report>("storage_report");
    table.bind<&storage_locations>("storage_locations");
    table.bind<&photo_origin>("photo_origin");
    table.bind<&remove_all_data>("remove_all_data");
    table.bind<&catalog_cleanup_preview>("catalog_cleanup_preview");
    table.bind<&catalog_cleanup_run>("catalog_cleanup_run");
    table.bind<&backup_catalog>("backup_catalog");
}

}  // namespace upkeep
