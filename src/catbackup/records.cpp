#include "catbackup/records.h"

#include <array>
#include <span>

namespace catbackup {

namespace {

using core::Json;
using strict_json::Cursor;
using strict_json::Field;
using strict_json::field;

const std::array<Field<CategoryRow>, 6> kCategoryRowFields{{
    field<&CategoryRow::code>("code"),
    field<&CategoryRow::display>("display"),
    field<&CategoryRow::folder>("folder"),
    field<&CategoryRow::disposition>("disposition"),
    field<&CategoryRow::builtin>("builtin"),
    field<&CategoryRow::enabled>("enabled"),
}};

const std::array<Field<CorrectionRow>, 9> kCorrectionRowFields{{
    field<&CorrectionRow::photo_hash>("photo_hash"),
    field<&CorrectionRow::original_name>("original_name"),
    field<&CorrectionRow::guessed_kind>("guessed_kind"),
    field<&CorrectionRow::chosen_kind>("chosen_kind"),
    field<&CorrectionRow::score>("score"),
    field<&CorrectionRow::reasons>("reasons"),
    field<&CorrectionRow::move_threshold>("move_threshold"),
    field<&CorrectionRow::source>("source"),
    field<&CorrectionRow::decided_at>("decided_at"),
}};

const std::array<Field<AlbumRow>, 3> kAlbumRowFields{{
    field<&AlbumRow::name>("name"),
    field<&AlbumRow::created_at>("created_at"),
    field<&AlbumRow::photo_hashes>("photo_hashes"),
}};

const std::array<Field<PhotoMark>, 4> kPhotoMarkFields{{
    field<&PhotoMark::photo_hash>("photo_hash"),
    field<&PhotoMark::not_a_meme>("not_a_meme"),
    field<&PhotoMark::meme_routable>("meme_routable"),
    field<&PhotoMark::sort_verdict>("sort_verdict"),
}};

const std::array<Field<DupMemberRow>, 11> kDupMemberRowFields{{
    field<&DupMemberRow::photo_hash>("photo_hash"),
    field<&DupMemberRow::duplicate_hash>("duplicate_hash"),
    field<&DupMemberRow::bytes>("bytes"),
    field<&DupMemberRow::width>("width"),
    field<&DupMemberRow::height>("height"),
    field<&DupMemberRow::format>("format"),
    field<&DupMemberRow::taken_at>("taken_at"),
    field<&DupMemberRow::source_path>("source_path"),
    field<&DupMemberRow::likeness>("likeness"),
    field<&DupMemberRow::is_raw_linked>("is_raw_linked"),
    field<&DupMemberRow::kept>("kept"),
}};

const std::array<Field<DupGroupRow>, 7> kDupGroupRowFields{{
    field<&DupGroupRow::kind>("kind"),
    field<&DupGroupRow::key_hash>("key_hash"),
    field<&DupGroupRow::threshold>("threshold"),
    field<&DupGroupRow::note>("note"),
    field<&DupGroupRow::resolved_at>("resolved_at"),
    field<&DupGroupRow::created_at>("created_at"),
    field<&DupGroupRow::members>("members"),
}};

const std::array<Field<MetaProvRow>, 7> kMetaProvRowFields{{
    field<&MetaProvRow::photo_hash>("photo_hash"),
    field<&MetaProvRow::field>("field"),
    field<&MetaProvRow::value_text>("value_text"),
    field<&MetaProvRow::from_kind>("from_kind"),
    field<&MetaProvRow::from_name>("from_name"),
    field<&MetaProvRow::from_path>("from_path"),
    field<&MetaProvRow::merged_at>("merged_at"),
}};

const std::array<Field<LedgerRow>, 6> kLedgerRowFields{{
    field<&LedgerRow::photo_hash>("photo_hash"),
    field<&LedgerRow::kind>("kind"),
    field<&LedgerRow::from_path>("from_path"),
    field<&LedgerRow::to_path>("to_path"),
    field<&LedgerRow::reason>("reason"),
    field<&LedgerRow::at>("at"),
}};

const std::array<Field<Body>, 18> kBodyFields{{
    field<&Body::kind>("kind"),
    field<&Body::format_version>("format_version"),
    field<&Body::encryption>("encryption"),
    field<&Body::created_at>("created_at"),
    field<&Body::app_version>("app_version"),
    field<&Body::library_root>("library_root"),
    field<&Body::schema_version>("schema_version"),
    field<&Body::sections>("sections"),
    field<&Body::categories>("categories"),
    field<&Body::sort_corrections>("sort_corrections"),
    field<&Body::pass_corrections>("pass_corrections"),
    field<&Body::learning_state>("learning_state"),
    field<&Body::albums>("albums"),
    field<&Body::photo_marks>("photo_marks"),
    field<&Body::dup_decisions>("dup_decisions"),
    field<&Body::meta_provenance>("meta_provenance"),
    field<&Body::ledger>("ledger"),
    field<&Body::notes>("notes"),
}};

const std::array<Field<Envelope>, 2> kEnvelopeFields{{
    field<&Envelope::checksum>("checksum"),
    field<&Envelope::body>("body"),
}};

template <class Rec, std::size_t N>
Json record_json(const std::array<Field<Rec>, N>& fields, const Rec& r) {
    return strict_json::write_record<Rec>(std::span<const Field<Rec>>(fields), r);
}

template <class Rec, std::size_t N>
Status record_read(const Cursor& c, std::string_view name, const std::array<Field<Rec>, N>& fields, Rec& out) {
    return strict_json::read_record<Rec>(c, name, std::span<const Field<Rec>>(fields), out);
}

template <class T>
Result<T> read_payload(std::string_view text) {
    auto doc = strict_json::parse(text, backup_parse_options());
    if (!doc) return fail(std::move(doc.error()));
    return strict_json::read_whole<T>(Cursor(*doc), strict_json::Missing::Name, strict_json::Arrays::AsRecord);
}

}  // namespace

Json write_value(const CategoryRow& r) { return record_json(kCategoryRowFields, r); }
Json write_value(const CorrectionRow& r) { return record_json(kCorrectionRowFields, r); }
Json write_value(const AlbumRow& r) { return record_json(kAlbumRowFields, r); }
Json write_value(const PhotoMark& r) { return record_json(kPhotoMarkFields, r); }
Json write_value(const DupMemberRow& r) { return record_json(kDupMemberRowFields, r); }
Json write_value(const DupGroupRow& r) { return record_json(kDupGroupRowFields, r); }
Json write_value(const MetaProvRow& r) { return record_json(kMetaProvRowFields, r); }
Json write_value(const LedgerRow& r) { return record_json(kLedgerRowFields, r); }
Json write_value(const Body& r) { return record_json(kBodyFields, r); }
Json write_value(const Envelope& r) { return record_json(kEnvelopeFields, r); }

Json write_value(const LearningState& r) {
    Json out = Json::object();
    for (const auto& [key, value] : r.entries) out[key] = value;  // the map keeps them in byte order
    return out;
}

Status read(const Cursor& c, CategoryRow& out) { return record_read(c, "CategoryRow", kCategoryRowFields, out); }
Status read(const Cursor& c, CorrectionRow& out) { return record_read(c, "CorrectionRow", kCorrectionRowFields, out); }
Status read(const Cursor& c, AlbumRow& out) { return record_read(c, "AlbumRow", kAlbumRowFields, out); }
Status read(const Cursor& c, PhotoMark& out) { return record_read(c, "PhotoMark", kPhotoMarkFields, out); }
Status read(const Cursor& c, DupMemberRow& out) { return record_read(c, "DupMemberRow", kDupMemberRowFields, out); }
Status read(const Cursor& c, DupGroupRow& out) { return record_read(c, "DupGroupRow", kDupGroupRowFields, out); }
Status read(const Cursor& c, MetaProvRow& out) { return record_read(c, "MetaProvRow", kMetaProvRowFields, out); }
Status read(const Cursor& c, LedgerRow& out) { return record_read(c, "LedgerRow", kLedgerRowFields, out); }
Status read(const Cursor& c, Body& out) { return record_read(c, "Body", kBodyFields, out); }
Status read(const Cursor& c, Envelope& out) { return record_read(c, "Envelope", kEnvelopeFields, out); }

Status read(const Cursor& c, LearningState& out) {
    if (!c.value().is_object()) return fail(c.invalid_type("a map"));
    LearningState state;
    std::size_t i = 0;
    // The parser has already let a later value of a repeated name replace the earlier one.
    for (auto it = c.value().begin(); it != c.value().end(); ++it, ++i) {
        std::string value;
        if (auto ok = strict_json::read(c.child(i, it.value()), value); !ok) return ok;
        state.entries[it.key()] = std::move(value);
    }
    out = std::move(state);
    return {};
}

strict_json::ParseOptions backup_parse_options() {
    strict_json::ParseOptions options;
    options.max_depth = kBackupMaxDepth;
    options.later_key_wins = true;
    return options;
}

std::string compact_text(const PhotoMark& r) { return strict_json::dump_compact(write_value(r)); }
std::string compact_text(const DupGroupRow& r) { return strict_json::dump_compact(write_value(r)); }
std::string compact_text(const MetaProvRow& r) { return strict_json::dump_compact(write_value(r)); }

Result<PhotoMark> read_mark_payload(std::string_view text) { return read_payload<PhotoMark>(text); }
Result<DupGroupRow> read_group_payload(std::string_view text) { return read_payload<DupGroupRow>(text); }
Result<MetaProvRow> read_provenance_payload(std::string_view text) { return read_payload<MetaProvRow>(text); }

std::string membership_payload(std::string_view album, std::string_view photo_hash) {
    return strict_json::dump_compact(Json::array({std::string(album), std::string(photo_hash)}));
}

Result<AlbumMembership> read_membership_payload(std::string_view text) {
    auto doc = strict_json::parse(text, backup_parse_options());
    if (!doc) return fail(std::move(doc.error()));
    const Cursor c(*doc);
    const Json& v = c.value();
    if (!v.is_array()) return fail(c.invalid_type("a tuple of size 2"));
    AlbumMembership m;
    std::string* parts[] = {&m.album, &m.photo_hash};
    for (std::size_t i = 0; i < 2 && i < v.size(); ++i)
        if (auto ok = strict_json::read(c.child(i, v[i]), *parts[i]); !ok) return fail(std::move(ok.error()));
    if (v.size() < 2)
        return fail(c.located("invalid length " + std::to_string(v.size()) + ", expected a tuple of size 2"));
    if (v.size() > 2) return fail(c.child(2, v[2]).located("trailing characters"));
    return m;
}

}  // namespace catbackup
