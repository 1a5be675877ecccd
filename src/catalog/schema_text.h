// The complete CREATE TABLE texts of the tables whose CHECK lists grew over time, one fixed
// text per schema step that (re)creates them. A step never assembles a list at run time:
// the stored text of a table is compared with a step's marker to tell whether the step
// already happened, so each text must stay exactly as a released catalog stored it.
#pragma once

namespace catalog::schema_text {

// Four kinds and six states, both lists enforced by the database, so an insert with any other word
// fails. SQLite has no statement that widens a CHECK in place, so a new kind needs the table made
// anew, and each text below repeats the whole table. A row inserted with its kind alone starts as
// 'queued', with '{}' in both JSON columns, checkpoint 0, and NULL for its error, start and
// finish.
inline constexpr const char* kJobs3 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'apply_keep_review' as the fifth kind; states and columns stay as in kJobs3. The list only
// grows, so a row that passed the old CHECK passes this one too. Taking a kind out would make the
// copy of its rows into the new table fail.
inline constexpr const char* kJobs6 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'undo_restore', the sixth kind. There is no IF NOT EXISTS here, so the statement fails
// while another table named jobs still stands; a rebuild has to move the old one out of the way
// before it runs this text.
inline constexpr const char* kJobs7 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'export', the seventh kind. Later texts also hold 'catalog_export' and 'export_convert', so
// the bare word export is found in several places, while the word with both its quotes matches
// this kind alone. A search of the stored text has to include the quotes.
inline constexpr const char* kJobs13 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'raw_vault_move', the eighth kind. The CHECK compares texts byte for byte, so
// 'Raw_Vault_Move' or a trailing space is refused. The word a job is queued with has to match the
// one in the list exactly.
inline constexpr const char* kJobs14 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds two kinds, 'resolve_pairs' and 'merge_dup_meta', which makes ten. kUndoJournal15 takes the
// same two words as actions at the same step. Each table checks its own list only, so a word
// allowed here is still refused by the journal until its text has it as well.
inline constexpr const char* kJobs15 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'thumb_regen', the eleventh kind. The id is SQLite's rowid without AUTOINCREMENT, so the
// number of a deleted newest job is given out again: with jobs 1 to 5, deleting 5 makes the next
// one 5. An id kept elsewhere after its job is deleted may therefore come to name a different job.
inline constexpr const char* kJobs19 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'triage_scan', the twelfth kind. The undo journal's related word is 'triage_apply', which
// comes with kUndoJournal21, one step later. The two are not interchangeable: each is refused by
// the other table's CHECK.
inline constexpr const char* kJobs20 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'meme_rescan', the thirteenth kind. The bare word rescan stands in every jobs text since
// kJobs3, so finding it says nothing about this step; the whole word 'meme_rescan' appears here
// for the first time and does tell.
inline constexpr const char* kJobs22 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan','meme_rescan')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'ocr_scan', the fourteenth kind. The times filled in by default are local time written as
// YYYY-MM-DD HH:MM:SS, which sorts as text in order of time. Where the local clock is set back an
// hour, a later job can carry an earlier time, so added_at alone does not settle the order of two
// jobs.
inline constexpr const char* kJobs23 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan','meme_rescan','ocr_scan')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'video_folder_move', the fifteenth kind. The parentheses around datetime(...) are needed,
// since SQLite takes a function call as a default only inside them; it is then worked out anew at
// each insert. The start and finish times have no default and stay NULL until they are written.
inline constexpr const char* kJobs24 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan','meme_rescan','ocr_scan','video_folder_move')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'catalog_export', the sixteenth kind. It stands beside 'export' as a kind of its own: IN
// compares whole values, so neither word covers the other, and a query for jobs of kind 'export'
// does not return these.
inline constexpr const char* kJobs27 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan','meme_rescan','ocr_scan','video_folder_move','catalog_export')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'relocate' and 'library_restructure', which makes eighteen kinds. Only the second is also
// an undo action, added by kUndoJournal28 at the same step. No undo_journal text here accepts
// 'relocate', so a journal entry with that action would be refused.
inline constexpr const char* kJobs28 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan','meme_rescan','ocr_scan','video_folder_move','catalog_export','relocate','library_restructure')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'duplicate_move', the nineteenth kind, which kUndoJournal35 also takes as an action. The
// other two actions of that step, 'keep_only_best' and 'recycle_all_duplicates', are not job
// kinds, so a job queued under either of those words is refused.
inline constexpr const char* kJobs35 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan','meme_rescan','ocr_scan','video_folder_move','catalog_export','relocate','library_restructure','duplicate_move')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'archive_straighten', the twentieth kind, matched by kUndoJournal37. A default applies only
// to a column the insert leaves out: without state the job is 'queued', but with NULL bound to
// state the insert fails on NOT NULL. The same holds for the JSON columns and the checkpoint.
inline constexpr const char* kJobs37 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan','meme_rescan','ocr_scan','video_folder_move','catalog_export','relocate','library_restructure','duplicate_move','archive_straighten')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'semantic_index', the twenty-first kind. INTEGER is an affinity in SQLite, not a strict
// type: the text '12' bound to checkpoint is stored as the number 12, but 'abc' would be stored as
// text without complaint. Of this table's columns, only kind and state are held to a list, so the
// writer has to bind numbers.
inline constexpr const char* kJobs39 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan','meme_rescan','ocr_scan','video_folder_move','catalog_export','relocate','library_restructure','duplicate_move','archive_straighten','semantic_index')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'enhance', the twenty-second kind. kArtifacts40, at the same step, adds the tier
// 'enhanced', one letter longer. The job kind and the tier are different words in different
// tables, and each CHECK refuses the other's spelling.
inline constexpr const char* kJobs40 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan','meme_rescan','ocr_scan','video_folder_move','catalog_export','relocate','library_restructure','duplicate_move','archive_straighten','semantic_index','enhance')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'pass_scan', the twenty-third kind. The next jobs text belongs to step 57: the number in a
// constant's name is the schema step, not a count of jobs texts, so gaps between the numbers are
// normal and tell nothing about a lost text.
inline constexpr const char* kJobs41 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan','meme_rescan','ocr_scan','video_folder_move','catalog_export','relocate','library_restructure','duplicate_move','archive_straighten','semantic_index','enhance','pass_scan')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'auto_tag', the twenty-fourth kind. The text makes the table and nothing else. SQLite drops
// a table's indexes and triggers together with it, so whatever the old jobs table had of them must
// be made again after a rebuild.
inline constexpr const char* kJobs57 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan','meme_rescan','ocr_scan','video_folder_move','catalog_export','relocate','library_restructure','duplicate_move','archive_straighten','semantic_index','enhance','pass_scan','auto_tag')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'steward_share', the twenty-fifth kind. To SQLite the two JSON columns are plain text, and
// nothing here checks that they parse. The '{}' default gives a readable empty object only to rows
// that leave the column out; a broken text that is bound is stored as it is and shows up at the
// first read.
inline constexpr const char* kJobs59 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan','meme_rescan','ocr_scan','video_folder_move','catalog_export','relocate','library_restructure','duplicate_move','archive_straighten','semantic_index','enhance','pass_scan','auto_tag','steward_share')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'dup_plan', the twenty-sixth kind. Step 63 has three texts that belong together: this one,
// kUndoJournal63 with the same word as an action, and kDupPlanFiles63 for the table of a plan's
// files. A catalog with only some of them would take the job but refuse the journal entry or the
// file rows.
inline constexpr const char* kJobs63 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan','meme_rescan','ocr_scan','video_folder_move','catalog_export','relocate','library_restructure','duplicate_move','archive_straighten','semantic_index','enhance','pass_scan','auto_tag','steward_share','dup_plan')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'import_plan' and 'postprocess', which makes twenty-eight kinds. They arrive in one text,
// so a stored table holds both or neither, and finding either one is enough to know this list is
// in place. kDupPlanFiles65 adds the import actions for plan rows at the same step.
inline constexpr const char* kJobs65 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan','meme_rescan','ocr_scan','video_folder_move','catalog_export','relocate','library_restructure','duplicate_move','archive_straighten','semantic_index','enhance','pass_scan','auto_tag','steward_share','dup_plan','import_plan','postprocess')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'correct_rotation', the twenty-ninth kind; the plan files' word at the same step is
// 'rotate'. The compiler joins the quoted lines into one string, so the line breaks and the two
// leading spaces are part of what SQLite stores. Tidying them leaves the table's meaning as it was
// but gives a different text.
inline constexpr const char* kJobs71 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan','meme_rescan','ocr_scan','video_folder_move','catalog_export','relocate','library_restructure','duplicate_move','archive_straighten','semantic_index','enhance','pass_scan','auto_tag','steward_share','dup_plan','import_plan','postprocess','correct_rotation')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Adds 'export_convert', the thirtieth kind, and is the last of the jobs texts. A further kind
// needs a text of its own under a new step, with these thirty kept. Adding the word here instead
// would serve only tables made from then on: a catalog already holding this table keeps its old
// CHECK and refuses the new kind.
inline constexpr const char* kJobs77 =
    "CREATE TABLE jobs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('backfill','rescan','meme_scan','mass_recycle','apply_keep_review','undo_restore','export','raw_vault_move','resolve_pairs','merge_dup_meta','thumb_regen','triage_scan','meme_rescan','ocr_scan','video_folder_move','catalog_export','relocate','library_restructure','duplicate_move','archive_straighten','semantic_index','enhance','pass_scan','auto_tag','steward_share','dup_plan','import_plan','postprocess','correct_rotation','export_convert')),\n"
    "  state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','running','paused','done','failed','cancelled')),\n"
    "  params_json TEXT NOT NULL DEFAULT '{}',\n"
    "  progress_json TEXT NOT NULL DEFAULT '{}',\n"
    "  checkpoint INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  added_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  started_at TEXT,\n"
    "  finished_at TEXT\n"
    ")";

// Nine actions and seven states; an entry begins as 'open'. The writer has to bind started_at, an
// integer with no default, while created_at fills itself with local time as text, so the two
// cannot be compared directly. source_job_id and restore_job_id may be NULL and are not declared
// as foreign keys: an entry stays when its job's row is deleted, and the number it holds may then
// name no job.
inline constexpr const char* kUndoJournal7 =
    "CREATE TABLE undo_journal(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  action TEXT NOT NULL CHECK(action IN ('delete_photo','delete_folder','delete_import','empty_archive','apply_keep','apply_keep_review','resolve_group','recycle_memes','recycle_meme_files')),\n"
    "  source_job_id INTEGER,\n"
    "  summary TEXT NOT NULL,\n"
    "  started_at INTEGER NOT NULL,\n"
    "  finished_at INTEGER,\n"
    "  state TEXT NOT NULL DEFAULT 'open' CHECK(state IN ('open','restorable','restoring','restored','partially_restored','failed','superseded')),\n"
    "  restore_job_id INTEGER,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ")";

// Adds 'resolve_pairs' and 'merge_dup_meta', which makes eleven actions, the same words kJobs15
// adds as kinds. 'apply_keep' is also the beginning of 'apply_keep_review', so a search of this
// text for the shorter action needs its closing quote to tell the two apart.
inline constexpr const char* kUndoJournal15 =
    "CREATE TABLE undo_journal(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  action TEXT NOT NULL CHECK(action IN ('delete_photo','delete_folder','delete_import','empty_archive','apply_keep','apply_keep_review','resolve_group','recycle_memes','recycle_meme_files','resolve_pairs','merge_dup_meta')),\n"
    "  source_job_id INTEGER,\n"
    "  summary TEXT NOT NULL,\n"
    "  started_at INTEGER NOT NULL,\n"
    "  finished_at INTEGER,\n"
    "  state TEXT NOT NULL DEFAULT 'open' CHECK(state IN ('open','restorable','restoring','restored','partially_restored','failed','superseded')),\n"
    "  restore_job_id INTEGER,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ")";

// Adds 'triage_apply', the twelfth action. The states are unchanged, and two of them overlap as
// text: a LIKE '%restored%' would catch 'partially_restored' along with 'restored'. Only a
// comparison with the whole word separates an entry put back completely from one put back in part.
inline constexpr const char* kUndoJournal21 =
    "CREATE TABLE undo_journal(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  action TEXT NOT NULL CHECK(action IN ('delete_photo','delete_folder','delete_import','empty_archive','apply_keep','apply_keep_review','resolve_group','recycle_memes','recycle_meme_files','resolve_pairs','merge_dup_meta','triage_apply')),\n"
    "  source_job_id INTEGER,\n"
    "  summary TEXT NOT NULL,\n"
    "  started_at INTEGER NOT NULL,\n"
    "  finished_at INTEGER,\n"
    "  state TEXT NOT NULL DEFAULT 'open' CHECK(state IN ('open','restorable','restoring','restored','partially_restored','failed','superseded')),\n"
    "  restore_job_id INTEGER,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ")";

// Adds 'library_restructure', the thirteenth action, also a job kind from kJobs28 on. Action,
// summary and started_at are all an insert has to give: the entry is then 'open', with finished_at
// and both job ids NULL and its creation time filled in.
inline constexpr const char* kUndoJournal28 =
    "CREATE TABLE undo_journal(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  action TEXT NOT NULL CHECK(action IN ('delete_photo','delete_folder','delete_import','empty_archive','apply_keep','apply_keep_review','resolve_group','recycle_memes','recycle_meme_files','resolve_pairs','merge_dup_meta','triage_apply','library_restructure')),\n"
    "  source_job_id INTEGER,\n"
    "  summary TEXT NOT NULL,\n"
    "  started_at INTEGER NOT NULL,\n"
    "  finished_at INTEGER,\n"
    "  state TEXT NOT NULL DEFAULT 'open' CHECK(state IN ('open','restorable','restoring','restored','partially_restored','failed','superseded')),\n"
    "  restore_job_id INTEGER,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ")";

// Adds 'keep_only_best', 'recycle_all_duplicates' and 'duplicate_move', which makes sixteen
// actions. When rows are carried into the new table, their ids have to be copied along with them.
// Left out, SQLite numbers the rows from 1 again, and anything that names an entry by its id would
// then point to another one.
inline constexpr const char* kUndoJournal35 =
    "CREATE TABLE undo_journal(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  action TEXT NOT NULL CHECK(action IN ('delete_photo','delete_folder','delete_import','empty_archive','apply_keep','apply_keep_review','resolve_group','recycle_memes','recycle_meme_files','resolve_pairs','merge_dup_meta','triage_apply','library_restructure','keep_only_best','recycle_all_duplicates','duplicate_move')),\n"
    "  source_job_id INTEGER,\n"
    "  summary TEXT NOT NULL,\n"
    "  started_at INTEGER NOT NULL,\n"
    "  finished_at INTEGER,\n"
    "  state TEXT NOT NULL DEFAULT 'open' CHECK(state IN ('open','restorable','restoring','restored','partially_restored','failed','superseded')),\n"
    "  restore_job_id INTEGER,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ")";

// Adds 'archive_straighten', the seventeenth action, beside the job kind of kJobs37. NOT NULL on
// summary refuses a missing value but not an empty one: '' is a text to SQLite and passes, so an
// entry with nothing to show its reader is kept from the journal only by the code that writes it.
inline constexpr const char* kUndoJournal37 =
    "CREATE TABLE undo_journal(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  action TEXT NOT NULL CHECK(action IN ('delete_photo','delete_folder','delete_import','empty_archive','apply_keep','apply_keep_review','resolve_group','recycle_memes','recycle_meme_files','resolve_pairs','merge_dup_meta','triage_apply','library_restructure','keep_only_best','recycle_all_duplicates','duplicate_move','archive_straighten')),\n"
    "  source_job_id INTEGER,\n"
    "  summary TEXT NOT NULL,\n"
    "  started_at INTEGER NOT NULL,\n"
    "  finished_at INTEGER,\n"
    "  state TEXT NOT NULL DEFAULT 'open' CHECK(state IN ('open','restorable','restoring','restored','partially_restored','failed','superseded')),\n"
    "  restore_job_id INTEGER,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ")";

// Adds 'auto_recycle_import', the eighteenth action. No jobs text here has a kind of that name, so
// such an entry either leaves source_job_id NULL or names a job of another kind. The table does
// not tie the action to the kind, and a reader cannot work out one from the other.
inline constexpr const char* kUndoJournal52 =
    "CREATE TABLE undo_journal(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  action TEXT NOT NULL CHECK(action IN ('delete_photo','delete_folder','delete_import','empty_archive','apply_keep','apply_keep_review','resolve_group','recycle_memes','recycle_meme_files','resolve_pairs','merge_dup_meta','triage_apply','library_restructure','keep_only_best','recycle_all_duplicates','duplicate_move','archive_straighten','auto_recycle_import')),\n"
    "  source_job_id INTEGER,\n"
    "  summary TEXT NOT NULL,\n"
    "  started_at INTEGER NOT NULL,\n"
    "  finished_at INTEGER,\n"
    "  state TEXT NOT NULL DEFAULT 'open' CHECK(state IN ('open','restorable','restoring','restored','partially_restored','failed','superseded')),\n"
    "  restore_job_id INTEGER,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ")";

// Adds 'sweep_duplicates', the nineteenth action. There is no jobs text for step 58: the two lists
// grow independently, and a new action needs a new job kind only when a job of that name is queued
// as well.
inline constexpr const char* kUndoJournal58 =
    "CREATE TABLE undo_journal(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  action TEXT NOT NULL CHECK(action IN ('delete_photo','delete_folder','delete_import','empty_archive','apply_keep','apply_keep_review','resolve_group','recycle_memes','recycle_meme_files','resolve_pairs','merge_dup_meta','triage_apply','library_restructure','keep_only_best','recycle_all_duplicates','duplicate_move','archive_straighten','auto_recycle_import','sweep_duplicates')),\n"
    "  source_job_id INTEGER,\n"
    "  summary TEXT NOT NULL,\n"
    "  started_at INTEGER NOT NULL,\n"
    "  finished_at INTEGER,\n"
    "  state TEXT NOT NULL DEFAULT 'open' CHECK(state IN ('open','restorable','restoring','restored','partially_restored','failed','superseded')),\n"
    "  restore_job_id INTEGER,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ")";

// Adds 'dup_plan', the twentieth action. The nine columns are still those of kUndoJournal7.
// kUndoJournal93 puts plan_id behind them as a tenth, so an insert that gives nine values without
// naming its columns works on this table and fails on that one; naming the columns works on both.
inline constexpr const char* kUndoJournal63 =
    "CREATE TABLE undo_journal(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  action TEXT NOT NULL CHECK(action IN ('delete_photo','delete_folder','delete_import','empty_archive','apply_keep','apply_keep_review','resolve_group','recycle_memes','recycle_meme_files','resolve_pairs','merge_dup_meta','triage_apply','library_restructure','keep_only_best','recycle_all_duplicates','duplicate_move','archive_straighten','auto_recycle_import','sweep_duplicates','dup_plan')),\n"
    "  source_job_id INTEGER,\n"
    "  summary TEXT NOT NULL,\n"
    "  started_at INTEGER NOT NULL,\n"
    "  finished_at INTEGER,\n"
    "  state TEXT NOT NULL DEFAULT 'open' CHECK(state IN ('open','restorable','restoring','restored','partially_restored','failed','superseded')),\n"
    "  restore_job_id INTEGER,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ")";

// A scope action's filing run is one entry of its own, put back by the sidebar's Undo.
inline constexpr const char* kUndoJournal93 =
    "CREATE TABLE undo_journal(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  action TEXT NOT NULL CHECK(action IN ('delete_photo','delete_folder','delete_import','empty_archive','apply_keep','apply_keep_review','resolve_group','recycle_memes','recycle_meme_files','resolve_pairs','merge_dup_meta','triage_apply','library_restructure','keep_only_best','recycle_all_duplicates','duplicate_move','archive_straighten','auto_recycle_import','sweep_duplicates','dup_plan','scope_refile')),\n"
    "  source_job_id INTEGER,\n"
    "  summary TEXT NOT NULL,\n"
    "  started_at INTEGER NOT NULL,\n"
    "  finished_at INTEGER,\n"
    "  state TEXT NOT NULL DEFAULT 'open' CHECK(state IN ('open','restorable','restoring','restored','partially_restored','failed','superseded')),\n"
    "  restore_job_id INTEGER,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  plan_id INTEGER\n"
    ")";

// Three actions. Both paths are required, so a row holds the two ends of a move and can be
// followed backwards; reversed_at stays NULL until it is set. batch has no default and must be
// given by the writer. Nothing here is unique besides the id, so one photo may have several rows,
// even within a batch, and a reader looking for its latest move has to order them.
inline constexpr const char* kMemeMoves22 =
    "CREATE TABLE meme_moves(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  batch INTEGER NOT NULL,\n"
    "  action TEXT NOT NULL CHECK(action IN ('route','to_pictures','archive')),\n"
    "  photo_id INTEGER NOT NULL,\n"
    "  from_rel TEXT NOT NULL,\n"
    "  to_rel TEXT NOT NULL,\n"
    "  prev_state TEXT NOT NULL DEFAULT '{}',\n"
    "  moved_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  reversed_at TEXT\n"
    ")";

// Adds 'route_screenshot', 'route_unsure', 'to_memes' and 'to_screenshots', which makes seven
// actions. The plain 'route' stays valid beside its longer forms, so rows written under
// kMemeMoves22 need no rewriting. A query for 'route' alone leaves out the two new route actions.
inline constexpr const char* kMemeMoves29 =
    "CREATE TABLE meme_moves(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  batch INTEGER NOT NULL,\n"
    "  action TEXT NOT NULL CHECK(action IN ('route','to_pictures','archive','route_screenshot','route_unsure','to_memes','to_screenshots')),\n"
    "  photo_id INTEGER NOT NULL,\n"
    "  from_rel TEXT NOT NULL,\n"
    "  to_rel TEXT NOT NULL,\n"
    "  prev_state TEXT NOT NULL DEFAULT '{}',\n"
    "  moved_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  reversed_at TEXT\n"
    ")";

// Adds 'to_boarding_passes' and 'to_tickets', which makes nine actions, at the same step that
// gives jobs the kind 'pass_scan'. The columns are those of kMemeMoves22, so rows can be copied
// across one for one.
inline constexpr const char* kMemeMoves41 =
    "CREATE TABLE meme_moves(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  batch INTEGER NOT NULL,\n"
    "  action TEXT NOT NULL CHECK(action IN ('route','to_pictures','archive','route_screenshot','route_unsure','to_memes','to_screenshots','to_boarding_passes','to_tickets')),\n"
    "  photo_id INTEGER NOT NULL,\n"
    "  from_rel TEXT NOT NULL,\n"
    "  to_rel TEXT NOT NULL,\n"
    "  prev_state TEXT NOT NULL DEFAULT '{}',\n"
    "  moved_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  reversed_at TEXT\n"
    ")";

// Adds 'to_category', the tenth action. Unlike the older words, such as 'to_tickets', it does not
// say where the photo went, and the table has no column for a category. Of this row's columns,
// to_rel is the one that records the destination.
inline constexpr const char* kMemeMoves47 =
    "CREATE TABLE meme_moves(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  batch INTEGER NOT NULL,\n"
    "  action TEXT NOT NULL CHECK(action IN ('route','to_pictures','archive','route_screenshot','route_unsure','to_memes','to_screenshots','to_boarding_passes','to_tickets','to_category')),\n"
    "  photo_id INTEGER NOT NULL,\n"
    "  from_rel TEXT NOT NULL,\n"
    "  to_rel TEXT NOT NULL,\n"
    "  prev_state TEXT NOT NULL DEFAULT '{}',\n"
    "  moved_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  reversed_at TEXT\n"
    ")";

// Four tiers. UNIQUE(photo_id, tier) allows one row per tier, so a photo has at most four rows: a
// second 'thumb' for photo 7 fails, is dropped under OR IGNORE, or under OR REPLACE takes the old
// row's place with a new id. The index behind that rule begins with photo_id, so finding all rows
// of one photo needs no further index. bytes has no default and must be bound.
inline constexpr const char* kArtifacts2 =
    "CREATE TABLE artifacts(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  photo_id INTEGER NOT NULL,\n"
    "  tier TEXT NOT NULL CHECK(tier IN ('original_copy','hq','daily','thumb')),\n"
    "  rel_path TEXT NOT NULL,\n"
    "  bytes INTEGER NOT NULL,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  UNIQUE(photo_id, tier)\n"
    ")";

// Adds the tier 'screen' and the column last_used_at. The column may be NULL and has no default,
// so rows carried over from kArtifacts2 have no time in it, and code that sorts or compares by
// last use must decide what NULL means. It stands before UNIQUE because SQL wants table
// constraints after all columns.
inline constexpr const char* kArtifacts12 =
    "CREATE TABLE artifacts(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  photo_id INTEGER NOT NULL,\n"
    "  tier TEXT NOT NULL CHECK(tier IN ('original_copy','hq','daily','thumb','screen')),\n"
    "  rel_path TEXT NOT NULL,\n"
    "  bytes INTEGER NOT NULL,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  last_used_at TEXT,\n"
    "  UNIQUE(photo_id, tier)\n"
    ")";

// Adds the tier 'full', so a photo can now have up to six rows. The seven columns are the same and
// in the same order as in kArtifacts12; only the CHECK differs, and rows can be copied across
// without filling anything in.
inline constexpr const char* kArtifacts17 =
    "CREATE TABLE artifacts(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  photo_id INTEGER NOT NULL,\n"
    "  tier TEXT NOT NULL CHECK(tier IN ('original_copy','hq','daily','thumb','screen','full')),\n"
    "  rel_path TEXT NOT NULL,\n"
    "  bytes INTEGER NOT NULL,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  last_used_at TEXT,\n"
    "  UNIQUE(photo_id, tier)\n"
    ")";

// Adds the tier 'enhanced', the seventh, and three columns: gen_quality, xmp_fp and gen_long_edge.
// All three may be NULL and have no default, so a row carried over from the older table has
// nothing in them. The table now has ten columns against seven before, so a copy from the old one
// has to name the columns it fills.
inline constexpr const char* kArtifacts40 =
    "CREATE TABLE artifacts(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  photo_id INTEGER NOT NULL,\n"
    "  tier TEXT NOT NULL CHECK(tier IN ('original_copy','hq','daily','thumb','screen','full','enhanced')),\n"
    "  rel_path TEXT NOT NULL,\n"
    "  bytes INTEGER NOT NULL,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  last_used_at TEXT,\n"
    "  gen_quality TEXT,\n"
    "  xmp_fp TEXT,\n"
    "  gen_long_edge INTEGER,\n"
    "  UNIQUE(photo_id, tier)\n"
    ")";

// Nine kinds of event. AUTOINCREMENT keeps SQLite from giving a deleted event's id to a later one,
// so ids rise in the order of insertion. photo_id and hash may both be NULL, which lets an event
// be written or kept without a photo's row. ref_id is a number in the table that ref_table names;
// nothing makes the two come together, so a reader has to check both. reason is '' when not given,
// never NULL.
inline constexpr const char* kPhotoEvents32 =
    "CREATE TABLE photo_events(\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  photo_id INTEGER,\n"
    "  hash TEXT,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('imported','held','duplicate','routed','refiled','moved','recycled','restored','copied')),\n"
    "  from_path TEXT,\n"
    "  to_path TEXT,\n"
    "  reason TEXT NOT NULL DEFAULT '',\n"
    "  job_id INTEGER,\n"
    "  batch_id INTEGER,\n"
    "  ref_table TEXT,\n"
    "  ref_id INTEGER,\n"
    "  at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ")";

// Adds 'purged', the tenth kind. SQLite keeps the AUTOINCREMENT counter apart from the table and
// deletes it when the table is dropped. Copying the rows with their ids sets the new counter to
// the largest id copied, so new events go on from there; copying without the ids would renumber
// them all.
inline constexpr const char* kPhotoEvents51 =
    "CREATE TABLE photo_events(\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  photo_id INTEGER,\n"
    "  hash TEXT,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('imported','held','duplicate','routed','refiled','moved','recycled','restored','copied','purged')),\n"
    "  from_path TEXT,\n"
    "  to_path TEXT,\n"
    "  reason TEXT NOT NULL DEFAULT '',\n"
    "  job_id INTEGER,\n"
    "  batch_id INTEGER,\n"
    "  ref_table TEXT,\n"
    "  ref_id INTEGER,\n"
    "  at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ")";

// Ten roles, five actions and seven states. Six roles share their words with the artifact tiers,
// but the tier 'original_copy' is not among them, so a tier cannot be stored as a role unchecked.
// action and state are separate columns that start as 'undecided' and 'planned', and no rule here
// ties them: the table itself would accept 'keep' together with 'gone'. plan_id, role, dir_id and
// name must be given; the ids of group, member, photo and duplicate may be NULL.
inline constexpr const char* kDupPlanFiles63 =
    "CREATE TABLE dup_plan_files(\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  plan_id INTEGER NOT NULL,\n"
    "  group_id INTEGER,\n"
    "  member_id INTEGER,\n"
    "  photo_id INTEGER,\n"
    "  dup_id INTEGER,\n"
    "  steward_photo_id INTEGER,\n"
    "  role TEXT NOT NULL CHECK(role IN ('original','duplicate','thumb','daily','hq','screen','full','enhanced','sidecar','raw_companion')),\n"
    "  dir_id INTEGER NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  hash TEXT,\n"
    "  action TEXT NOT NULL DEFAULT 'undecided' CHECK(action IN ('undecided','recycle','permanent','keep','skip')),\n"
    "  refusal TEXT NOT NULL DEFAULT '',\n"
    "  state TEXT NOT NULL DEFAULT 'planned' CHECK(state IN ('planned','condemned','staged','gone','kept','failed','vanished')),\n"
    "  attempts INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  acted_at TEXT\n"
    ")";

// Adds nine actions, from 'import_new' to 'gps', which makes fourteen, and four columns: category,
// category_band, fingerprint and meta_plan_json. The columns may be NULL, so rows carried over
// from kDupPlanFiles63 need no value for them. The roles and states stay as they were, and the old
// and new actions share one list, so the CHECK does not stop an import action on a row of a
// duplicates plan.
inline constexpr const char* kDupPlanFiles65 =
    "CREATE TABLE dup_plan_files(\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  plan_id INTEGER NOT NULL,\n"
    "  group_id INTEGER,\n"
    "  member_id INTEGER,\n"
    "  photo_id INTEGER,\n"
    "  dup_id INTEGER,\n"
    "  steward_photo_id INTEGER,\n"
    "  role TEXT NOT NULL CHECK(role IN ('original','duplicate','thumb','daily','hq','screen','full','enhanced','sidecar','raw_companion')),\n"
    "  dir_id INTEGER NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  hash TEXT,\n"
    "  action TEXT NOT NULL DEFAULT 'undecided' CHECK(action IN ('undecided','recycle','permanent','keep','skip','import_new','import_replace','decline_harvest','decline_skip','hold_review','ocr','tags','working_copy','gps')),\n"
    "  refusal TEXT NOT NULL DEFAULT '',\n"
    "  state TEXT NOT NULL DEFAULT 'planned' CHECK(state IN ('planned','condemned','staged','gone','kept','failed','vanished')),\n"
    "  attempts INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  acted_at TEXT,\n"
    "  category TEXT,\n"
    "  category_band TEXT,\n"
    "  fingerprint TEXT,\n"
    "  meta_plan_json TEXT\n"
    ")";

// Adds the action 'lightroom', the fifteenth. The twenty-two columns are those of kDupPlanFiles65
// in the same order, so that action's list is the whole difference between the two texts, and the
// new word is the only thing in the stored table that tells them apart.
inline constexpr const char* kDupPlanFiles68 =
    "CREATE TABLE dup_plan_files(\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  plan_id INTEGER NOT NULL,\n"
    "  group_id INTEGER,\n"
    "  member_id INTEGER,\n"
    "  photo_id INTEGER,\n"
    "  dup_id INTEGER,\n"
    "  steward_photo_id INTEGER,\n"
    "  role TEXT NOT NULL CHECK(role IN ('original','duplicate','thumb','daily','hq','screen','full','enhanced','sidecar','raw_companion')),\n"
    "  dir_id INTEGER NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  hash TEXT,\n"
    "  action TEXT NOT NULL DEFAULT 'undecided' CHECK(action IN ('undecided','recycle','permanent','keep','skip','import_new','import_replace','decline_harvest','decline_skip','hold_review','ocr','tags','working_copy','gps','lightroom')),\n"
    "  refusal TEXT NOT NULL DEFAULT '',\n"
    "  state TEXT NOT NULL DEFAULT 'planned' CHECK(state IN ('planned','condemned','staged','gone','kept','failed','vanished')),\n"
    "  attempts INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  acted_at TEXT,\n"
    "  category TEXT,\n"
    "  category_band TEXT,\n"
    "  fingerprint TEXT,\n"
    "  meta_plan_json TEXT\n"
    ")";

// Adds the action 'rotate', the sixteenth, and the column has_embedded_original. The column is NOT
// NULL with default 0, so a row copied over without a value reads as 0, the same as a row where 0
// was written on purpose; the column alone cannot tell the two cases apart. It is the last of
// these texts, and the next action needs one of its own that keeps all twenty-three columns.
inline constexpr const char* kDupPlanFiles71 =
    "CREATE TABLE dup_plan_files(\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  plan_id INTEGER NOT NULL,\n"
    "  group_id INTEGER,\n"
    "  member_id INTEGER,\n"
    "  photo_id INTEGER,\n"
    "  dup_id INTEGER,\n"
    "  steward_photo_id INTEGER,\n"
    "  role TEXT NOT NULL CHECK(role IN ('original','duplicate','thumb','daily','hq','screen','full','enhanced','sidecar','raw_companion')),\n"
    "  dir_id INTEGER NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  hash TEXT,\n"
    "  action TEXT NOT NULL DEFAULT 'undecided' CHECK(action IN ('undecided','recycle','permanent','keep','skip','import_new','import_replace','decline_harvest','decline_skip','hold_review','ocr','tags','working_copy','gps','lightroom','rotate')),\n"
    "  refusal TEXT NOT NULL DEFAULT '',\n"
    "  state TEXT NOT NULL DEFAULT 'planned' CHECK(state IN ('planned','condemned','staged','gone','kept','failed','vanished')),\n"
    "  attempts INTEGER NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  acted_at TEXT,\n"
    "  category TEXT,\n"
    "  category_band TEXT,\n"
    "  fingerprint TEXT,\n"
    "  meta_plan_json TEXT,\n"
    "  has_embedded_original INTEGER NOT NULL DEFAULT 0\n"
    ")";

// The file intents' table (library/move_intent.h), made by step 88; the data home's own store
// of intents makes the very same table, so that one set of statements serves both.
inline constexpr const char* kFileIntents88 =
    "CREATE TABLE IF NOT EXISTS file_intents(\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  kind TEXT NOT NULL,\n"
    "  photo_id INTEGER,\n"
    "  from_path TEXT NOT NULL,\n"
    "  to_path TEXT NOT NULL,\n"
    "  token TEXT NOT NULL,\n"
    "  identity TEXT,\n"
    "  content_hash TEXT NOT NULL DEFAULT '',\n"
    "  size INTEGER NOT NULL DEFAULT 0,\n"
    "  state TEXT NOT NULL DEFAULT 'begun' CHECK(state IN ('begun','stuck')),\n"
    "  payload TEXT NOT NULL DEFAULT '{}',\n"
    "  note TEXT NOT NULL DEFAULT '',\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ")";

// The index a run reads its own kind's intents through, so that it never reads every other
// run's (a removal's item per photo, an archive import's record per entry) to find its few: made
// by step 122, and by the data home's own store of intents.
inline constexpr const char* kFileIntentsKindIndex122 =
    "CREATE INDEX IF NOT EXISTS idx_file_intents_kind ON file_intents(kind)";

// The files one intent acts on, one row each, when it concerns more than the one file its own row
// names (a removal's item: its photo's file, its copies and side files): the place as stored, the
// length and identity recorded as it was proven, the undo item that names it, and whether it went.
// The rows end with their intent (move_intent::complete).
inline constexpr const char* kIntentFiles114 =
    "CREATE TABLE IF NOT EXISTS intent_files(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  intent_id INTEGER NOT NULL,\n"
    "  path TEXT NOT NULL,\n"
    "  bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  identity TEXT NOT NULL DEFAULT '',\n"
    "  undo_item INTEGER,\n"
    "  sent INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_intent_files_intent ON intent_files(intent_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_intent_files_sent ON intent_files(sent)";

}  // namespace catalog::schema_text
