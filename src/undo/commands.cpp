/*
 * Installs the undo job's body first, then binds the undo commands to the names the command table
 * knows.
 */
#include "undo/commands.h"

#include "undo/meme_moves.h"
#include "undo/restore_job.h"
#include "undo/status.h"

namespace undo {

void register_commands(command::CommandTable& table) {
    install_undo_restore_body();
    table.bind<&undo_status>("undo_status");
    table.bind<&undo_last_action_start>("undo_last_action_start");
    table.bind<&memes_undo_move>("memes_undo_move");
}

}  // namespace undo
