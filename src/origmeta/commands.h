// The write-back commands of the page "Copy merged details into the photo files": what is
// still owed and what has been written (`original_meta_status`), one write-back run
// (`original_meta_apply`) and putting a run's files back (`original_meta_undo`). Apply and
// undo hold the work gate while they run, so two runs never share a run id and no job
// changes the same files meanwhile; the status only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "origmeta/write_back.h"

namespace origmeta {

inline constexpr const char* kChooseLibraryFirst = "Choose a library folder first.";
// Photos one apply examines when the page gives no limit.
inline constexpr int64_t kDefaultApplyLimit = 500;

Result<core::Json> original_meta_status(command::CallContext& ctx);
Result<WriteBackRun> original_meta_apply(command::CallContext& ctx, std::optional<int64_t> limit);
// The number of files put back: files restored from verified backups (what a file held
// instead is kept beside its backup first), and sidecars the run created taken away again
// while they are exactly as the run left them. The run's fields are owed again afterwards for
// every photo wholly put back. When a photo is not, the answer is the sentence "<n> file(s)
// were put back." followed by one sentence naming each photo left as it was or only partly put
// back, and why.
Result<int64_t> original_meta_undo(command::CallContext& ctx, int64_t run_id);

// Puts one run back on the given connection (the command's work after its checks), photo by
// photo: its files first, each through a recorded temporary renamed over it in one transaction
// with the catalog writes that say what it holds again (a kill after the rename is finished at
// the next launch), then the sidecars the run made. Only backups inside the run's own folder are
// read, and only .xmp files are taken away. A photo whose own library file is not proven to be
// the file its row means, whose backup proves nothing, or whose file cannot be put back or
// recorded (a catalog another program holds) stops there: what is left keeps every file as the
// run left it, its fields stay written, and `refusals` gets a sentence naming it.
Result<int64_t> undo_run(catalog::Connection& conn, const std::filesystem::path& library_root, int64_t run_id,
                         std::vector<std::string>* refusals = nullptr);

// Notes that an import's Go started the write-back run, so that undoing the import puts the
// run's files back too. A run that left no backup or created sidecar is not noted: it changed
// no file, and its id may be taken again by the next run.
Status note_import_run(catalog::Connection& conn, int64_t batch_id, int64_t run_id);

// Puts back every write-back run the import noted, newest first, through undo_run, and
// forgets each run once it is put back; then the details the import merged into the catalog
// go back too (`undo_import_merges`), but for a photo whose file could not be put back. The
// number of files put back.
Result<int64_t> undo_import_runs(catalog::Connection& conn, const std::filesystem::path& library_root,
                                 int64_t batch_id);

void register_commands(command::CommandTable& table);

}  // namespace origmeta
