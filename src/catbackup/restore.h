// Putting a verified backup back into the open library, section by section in the
// catalogue's order, a row at a time as the file is read. A photograph is found by content
// hash and a row the library already holds by its row key or natural key: what is missing is
// written, what is there is counted, what the library holds differently is left alone (a
// built-in category still at its shipped settings excepted, and then only with a setting the
// Settings screen itself would take), and a decision whose photograph is not here yet is
// parked in `restore_pending` for a later reattach. Each statement commits on its own, except
// that a duplicate group and an album are each written whole or not at all; the first failure
// ends the restore with the database's text, and what was written before it stays.
//
// What the library already holds of corrections, groups, provenance and events is kept for
// the length of a section in a temporary table of the connection (on disk, not in memory),
// built when the section begins: rows the section itself writes are not in it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "catbackup/format.h"
#include "catbackup/library.h"
#include "catbackup/records.h"
#include "core/json.h"
#include "core/result.h"

namespace catbackup {

// Temporary tables of the restore go to a file, so the sets of keys a large library gives
// cost no memory. Changing it drops the connection's temporary tables, so it is done once,
// before any is made.
Status keep_temporary_tables_on_disk(catalog::Connection& conn);

// The restorers a reattach also runs, each fed the rows of one section one at a time. The
// outcome's counts grow as rows are handed in; `finish` adds the section's note.
class RowRestore {
  public:
    virtual ~RowRestore() = default;
    const SectionOutcome& outcome() const { return outcome_; }
    virtual SectionOutcome finish() { return outcome_; }

  protected:
    explicit RowRestore(std::string_view key) : outcome_(new_outcome(key, 0)) {}
    SectionOutcome outcome_;
};

// Made when the section begins; none of them is usable when making it failed.
Result<std::unique_ptr<RowRestore>> corrections_restore(catalog::Connection& conn, std::string_view key);
Result<std::unique_ptr<RowRestore>> photo_marks_restore(catalog::Connection& conn);
Result<std::unique_ptr<RowRestore>> dup_decisions_restore(catalog::Connection& conn);
Result<std::unique_ptr<RowRestore>> meta_provenance_restore(catalog::Connection& conn);

// Hands one row to a restorer of its section (the restorer made for it).
Status restore_row(RowRestore& r, const CorrectionRow& row);
Status restore_row(RowRestore& r, const PhotoMark& row);
Status restore_row(RowRestore& r, const DupGroupRow& row);
Status restore_row(RowRestore& r, const MetaProvRow& row);

// A whole list of rows, through a restorer of its own.
Result<SectionOutcome> restore_corrections(catalog::Connection& conn, std::string_view key,
                                           const std::vector<CorrectionRow>& rows);
Result<SectionOutcome> restore_photo_marks(catalog::Connection& conn, const std::vector<PhotoMark>& rows);
Result<SectionOutcome> restore_dup_decisions(catalog::Connection& conn, const std::vector<DupGroupRow>& rows);
Result<SectionOutcome> restore_meta_provenance(catalog::Connection& conn, const std::vector<MetaProvRow>& rows);

struct RestoreReport {
    uint32_t format_version = 0;
    std::string created_at;
    std::string app_version;
    std::string library_root;
    std::vector<SectionOutcome> sections;
    std::vector<std::string> unknown_sections;
    std::vector<std::string> notes;
};
core::Json write_report(const RestoreReport& r);

// The visitor of a verified backup that restores the chosen sections (exact keys, repeats
// collapsed) as their rows are read; `report` then closes the report from the body's header.
class RestoreVisitor final : public BodyVisitor {
  public:
    RestoreVisitor(catalog::Connection& conn, const std::vector<std::string>& chosen);
    ~RestoreVisitor() override;

    Status section_begin(std::string_view key) override;
    Status section_end(std::string_view key) override;
    Status category(CategoryRow&& row) override;
    Status correction(std::string_view key, CorrectionRow&& row) override;
    Status learning_state(LearningState&& state) override;
    Status album_begin(const std::string& name, const std::string& created_at) override;
    Status album_photo(std::string&& hash) override;
    Status album_end() override;
    Status photo_mark(PhotoMark&& row) override;
    Status dup_group(DupGroupRow&& row) override;
    Status meta_provenance(MetaProvRow&& row) override;
    Status ledger(LedgerRow&& row) override;

    RestoreReport report(const BodyHeader& header);

  private:
    struct Sections;
    catalog::Connection& conn_;
    std::set<std::string> chosen_;
    std::unique_ptr<Sections> s_;
    std::vector<SectionOutcome> done_;
};

}  // namespace catbackup
