/*
 * Turns backup text into a checked header and a stream of rows, and a body back into text. The
 * checksum does not cover the file's bytes: while the values are read they are written again as
 * canonical text straight into a SHA-256 digest, which is then compared with the recorded sum.
 * read_backup_file and parse_backup both go through read_backup, which judges what parse_stream
 * has read. Rows reach the visitor before the checksum is known, so a visitor that changes
 * anything lasting needs an earlier complete reading that passed. Failures carry a Fault, and the
 * outer functions choose their wording by it.
 */
#include "catbackup/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "catbackup/sections.h"
#include "core/text.h"

namespace catbackup {

namespace {

using Kind = Reader::Kind;
using strict_json::Position;

// Compares ASCII letters without regard to case, so "AB12" matches "ab12". Nothing is trimmed
// here: a recorded sum with a blank at its end already differs in length.
bool same_checksum(std::string_view recorded, std::string_view computed) {
    if (recorded.size() != computed.size()) return false;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        char a = recorded[i], b = computed[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The body's members in their order; 8 to 16 are the sections, in the catalogue's order.
constexpr std::array<std::string_view, 18> kBodyKeys = {
    "kind",       "format_version",   "encryption",       "created_at",     "app_version", "library_root",
    "schema_version", "sections",     "categories",       "sort_corrections", "pass_corrections", "learning_state",
    "albums",     "photo_marks",      "dup_decisions",    "meta_provenance", "ledger",      "notes"};
// Subtracting kFirstSection from a member's index gives its place in header.rows: albums is member
// 12, so its count is rows[4]. A change to kBodyKeys has to keep these bounds, the case numbers in
// the switches below and the size of the two arrays in BodyReader in step.
constexpr std::size_t kFirstSection = 8, kLastSection = 16;
constexpr bool is_section(std::size_t m) { return m >= kFirstSection && m <= kLastSection; }

std::optional<std::size_t> body_member(std::string_view key) {
    for (std::size_t m = 0; m < kBodyKeys.size(); ++m)
        if (kBodyKeys[m] == key) return m;
    return std::nullopt;
}

// Reads a body, writes its canonical text into `canon` in the members' own order and hands
// its rows to the visitor. Members that come before their turn are marked and read again
// once every member before them has been written.
class BodyReader {
  public:
    BodyReader(Reader& r, JsonWriter& canon, BodyVisitor& visitor) : r_(r), w_(canon), v_(visitor) {}
    BodyHeader header;

    // Accepts the body as an array of 18 values or as an object. The array already has the
    // canonical order, so each value is written as soon as it is read; only the object form needs
    // `seen_`, `deferred_` and `emitted_`. Either way the visitor meets the sections in the order
    // of kBodyKeys. One reader serves one body, as that state is not reset.
    Status read_body() {
        auto kind = r_.next_kind();
        if (!kind) return fail(std::move(kind.error()));
        w_.begin_object();
        if (*kind == Kind::Array) {
            std::size_t count = 0;
            auto ok = r_.array([&](std::size_t i) -> Status {
                count = i + 1;
                if (i >= kBodyKeys.size()) {
                    // The surplus value is still read, so if it is malformed itself, that fault is
                    // the one reported.
                    if (auto skipped = r_.skip(); !skipped) return skipped;
                    return r_.json_fault(r_.located("trailing characters"));
                }
                if (is_section(i)) return stream_section(i);
                if (auto read = read_small(i); !read) return read;
                emit_small(i);
                return {};
            });
            if (!ok) return ok;
            // Positions stand for names in this form, so a section without data must be there as
            // null. With 17 values the last one, notes, would be missing, and the body is refused.
            if (count < kBodyKeys.size())
                return r_.json_fault(r_.located(
                    fmt::format("invalid length {}, expected struct Body with {} elements", count, kBodyKeys.size())));
            w_.end_object();
            return {};
        }
        if (*kind != Kind::Object) return r_.wrong_type("struct Body");
        auto ok = r_.object([&](std::string&& key, const Position& at) -> Status {
            const auto m = body_member(key);
            // An unknown member is stepped over and leaves no trace in the canonical text, so it
            // does not enter the checksum.
            if (!m) return r_.skip();
            if (seen_[*m]) return r_.json_fault(strict_json::at_position("duplicate field `" + key + "`", at));
            seen_[*m] = true;
            if (!is_section(*m)) {
                if (auto read = read_small(*m); !read) return read;
                catch_up();
                return {};
            }
            // Only the section whose turn it is can be streamed at once. Suppose members 0 to 7
            // are written and sort_corrections (9) comes before categories (8): `emitted_` is 8,
            // so 9 is marked and skipped. Then categories is streamed, `emitted_` becomes 9, and
            // the final loop goes back for the marked section.
            if (emitted_ == *m) {
                if (auto streamed = stream_section(*m); !streamed) return streamed;
                ++emitted_;
                catch_up();
                return {};
            }
            deferred_[*m] = r_.input().mark();
            return r_.skip();
        });
        if (!ok) return ok;
        // Sections may be absent, the other members may not. Once this has passed, the loop below
        // can write each small member without asking whether it was read.
        for (std::size_t m = 0; m < kBodyKeys.size(); ++m)
            if (!is_section(m) && !seen_[m])
                return r_.json_fault(r_.located("missing field `" + std::string(kBodyKeys[m]) + "`"));
        // What is still to write, in order: sections read again from where they stood.
        const Input::Mark after = r_.input().mark();
        for (; emitted_ < kBodyKeys.size(); ++emitted_) {
            const std::size_t m = emitted_;
            if (!is_section(m)) {
                emit_small(m);
            } else if (deferred_[m]) {
                r_.input().seek(*deferred_[m]);
                if (auto streamed = stream_section(m); !streamed) return streamed;
            } else {
                // An absent section is written as null, so leaving it out and giving it as null
                // produce the same canonical text and the same checksum.
                w_.key(kBodyKeys[m]);
                w_.null();
            }
        }
        // Going back to deferred sections has moved the input. The caller still has to read the
        // rest of the envelope, so the position just behind the body is put back.
        r_.input().seek(after);
        w_.end_object();
        return {};
    }

  private:
    // The members that are not sections are small: they are held until their turn.
    Status read_small(std::size_t m) {
        switch (m) {
            case 0: return r_.read(header.kind);
            case 1: return r_.read(header.format_version);
            case 2: return r_.read(header.encryption);
            case 3: return r_.read(header.created_at);
            case 4: return r_.read(header.app_version);
            case 5: return r_.read(header.library_root);
            case 6: return r_.read(header.schema_version);
            case 7: return read(r_, header.sections);
            default: return read(r_, header.notes);
        }
    }
    // Writes from the held header, not from the input, so it may run long after read_small has
    // read the member, but not before.
    void emit_small(std::size_t m) {
        w_.key(kBodyKeys[m]);
        switch (m) {
            case 0: return w_.string(header.kind);
            case 1: return w_.unsigned_integer(header.format_version);
            case 2: return w_.string(header.encryption);
            case 3: return w_.string(header.created_at);
            case 4: return w_.string(header.app_version);
            case 5: return w_.string(header.library_root);
            case 6: return w_.integer(header.schema_version);
            default: {
                const auto& texts = m == 7 ? header.sections : header.notes;
                w_.begin_array();
                for (const auto& t : texts) w_.string(t);
                w_.end_array();
            }
        }
    }
    // Writes the members whose turn has come and that are held already; a section is
    // written only when it is read, so the writing waits at a section not met yet.
    void catch_up() {
        while (emitted_ < kBodyKeys.size() && !is_section(emitted_) && seen_[emitted_]) emit_small(emitted_++);
    }

    // Passes a visitor's failure through the reader, so that failure_of can tell it from a fault
    // in the text and leave its sentence unwrapped.
    Status visited(Status s) { return s ? s : r_.caller_failed(std::move(s.error())); }

    // Reads one record, writes it to the canonical text and hands it on. The writing must come
    // before the visit: the visitor takes the record by move, and what is left of it afterwards
    // could not be relied on for the checksum.
    template <class Row, class Visit>
    Status row(Visit&& visit) {
        Row record{};
        if (auto ok = read(r_, record); !ok) return ok;
        emit(w_, record);
        return visited(visit(std::move(record)));
    }

    // Writes one section to the canonical text and hands it to the visitor between section_begin
    // and section_end. The input must stand at the section's value. For a null section the visitor
    // hears nothing at all, while an empty array still brings both calls and the count 0.
    Status stream_section(std::size_t m) {
        const std::string_view key = kBodyKeys[m];
        const std::size_t index = m - kFirstSection;
        w_.key(key);
        auto kind = r_.next_kind();
        if (!kind) return fail(std::move(kind.error()));
        const bool map = key == "learning_state";
        // Neither an array nor an object leaves a plain value, and of those only null is accepted.
        // Resetting the count is what marks the section as not carried.
        if (*kind != Kind::Array && *kind != Kind::Object) {
            auto value = r_.scalar();
            if (!value) return fail(std::move(value.error()));
            if (!value->is_null())
                return r_.json_fault(r_.located(fmt::format("invalid type: {}, expected {}",
                                                            core::describe_json_value(*value),
                                                            map ? "a map" : "a sequence")));
            w_.null();
            header.rows[index].reset();
            return {};
        }
        if (map) {
            if (*kind != Kind::Object) return r_.wrong_type("a map");
            // The learning state is the one section held whole: it is read completely before
            // section_begin, so a malformed map fails before the visitor hears of the section. Its
            // count is the number of entries.
            LearningState state;
            if (auto ok = read(r_, state); !ok) return ok;
            emit(w_, state);
            header.rows[index] = static_cast<int64_t>(state.entries.size());
            if (auto ok = visited(v_.section_begin(key)); !ok) return ok;
            if (auto ok = visited(v_.learning_state(std::move(state))); !ok) return ok;
            return visited(v_.section_end(key));
        }
        if (*kind != Kind::Array) return r_.wrong_type("a sequence");
        if (auto ok = visited(v_.section_begin(key)); !ok) return ok;
        int64_t count = 0;
        w_.begin_array();
        auto ok = r_.array([&](std::size_t) -> Status {
            ++count;
            // Member 11, learning_state, has returned above, so the default is left with 16, the
            // ledger. The two correction tables share a row type, and `key` tells the visitor
            // which one a row belongs to.
            switch (m) {
                case 8: return row<CategoryRow>([&](CategoryRow&& c) { return v_.category(std::move(c)); });
                case 9:
                case 10: return row<CorrectionRow>([&](CorrectionRow&& c) { return v_.correction(key, std::move(c)); });
                case 12: return album();
                case 13: return row<PhotoMark>([&](PhotoMark&& p) { return v_.photo_mark(std::move(p)); });
                case 14: return row<DupGroupRow>([&](DupGroupRow&& g) { return v_.dup_group(std::move(g)); });
                case 15: return row<MetaProvRow>([&](MetaProvRow&& p) { return v_.meta_provenance(std::move(p)); });
                default: return row<LedgerRow>([&](LedgerRow&& e) { return v_.ledger(std::move(e)); });
            }
        });
        if (!ok) return ok;
        w_.end_array();
        header.rows[index] = count;
        return visited(v_.section_end(key));
    }

    // An album streams its photographs: they are written and handed on one at a time, after
    // its name and creation time, wherever the file put them.
    Status album() {
        std::string name, created_at;
        // Needs `name` and `created_at` filled in and the input standing at the hashes. It writes
        // the whole album, since the name and time go out only here, just ahead of the
        // photographs.
        auto stream_hashes = [&]() -> Status {
            auto kind = r_.next_kind();
            if (!kind) return fail(std::move(kind.error()));
            if (*kind != Kind::Array) return r_.wrong_type("a sequence");
            w_.begin_object();
            w_.key("name"), w_.string(name);
            w_.key("created_at"), w_.string(created_at);
            w_.key("photo_hashes");
            if (auto ok = visited(v_.album_begin(name, created_at)); !ok) return ok;
            w_.begin_array();
            auto ok = r_.array([&](std::size_t) -> Status {
                std::string hash;
                if (auto read = r_.read(hash); !read) return read;
                w_.string(hash);
                return visited(v_.album_photo(std::move(hash)));
            });
            if (!ok) return ok;
            w_.end_array();
            w_.end_object();
            return visited(v_.album_end());
        };
        // As with the body, an album may be an array or an object. The array gives name, time and
        // hashes in that order, so the hashes can be streamed when they are reached.
        auto kind = r_.next_kind();
        if (!kind) return fail(std::move(kind.error()));
        if (*kind == Kind::Array) {
            std::size_t count = 0;
            auto ok = r_.array([&](std::size_t i) -> Status {
                count = i + 1;
                if (i == 0) return r_.read(name);
                if (i == 1) return r_.read(created_at);
                if (i == 2) return stream_hashes();
                if (auto skipped = r_.skip(); !skipped) return skipped;
                return r_.json_fault(r_.located("trailing characters"));
            });
            if (!ok) return ok;
            if (count < 3)
                return r_.json_fault(r_.located(fmt::format("invalid length {}, expected struct AlbumRow with 3 elements", count)));
            return {};
        }
        if (*kind != Kind::Object) return r_.wrong_type("struct AlbumRow");
        static constexpr std::string_view keys[] = {"name", "created_at", "photo_hashes"};
        bool seen[3] = {false, false, false};
        bool streamed = false;
        std::optional<Input::Mark> hashes_at;
        auto ok = r_.object([&](std::string&& key, const Position& at) -> Status {
            std::size_t k = 0;
            while (k < 3 && keys[k] != key) ++k;
            if (k == 3) return r_.skip();
            if (seen[k]) return r_.json_fault(strict_json::at_position("duplicate field `" + key + "`", at));
            seen[k] = true;
            if (k == 0) return r_.read(name);
            if (k == 1) return r_.read(created_at);
            // The hashes can be streamed only once both other fields are known. In an album
            // ordered created_at, photo_hashes, name, the hashes are marked and skipped, and are
            // read when the object has ended.
            if (seen[0] && seen[1]) {
                streamed = true;
                return stream_hashes();
            }
            hashes_at = r_.input().mark();
            return r_.skip();
        });
        if (!ok) return ok;
        for (std::size_t k = 0; k < 3; ++k)
            if (!seen[k]) return r_.json_fault(r_.located("missing field `" + std::string(keys[k]) + "`"));
        // All three fields were seen, so hashes that were not streamed have left a mark, and
        // `hashes_at` can be dereferenced below. Afterwards the input returns to the end of the
        // album, where the enclosing array goes on.
        if (streamed) return {};
        const Input::Mark after = r_.input().mark();
        r_.input().seek(*hashes_at);
        if (auto again = stream_hashes(); !again) return again;
        r_.input().seek(after);
        return {};
    }

    Reader& r_;
    JsonWriter& w_;
    BodyVisitor& v_;
    // Members met in the object form, kept to refuse duplicates and to find missing fields.
    std::array<bool, 18> seen_{};
    // Where a section that came too early begins in the input; empty for one streamed in its turn
    // or not in the file.
    std::array<std::optional<Input::Mark>, 18> deferred_{};
    // The next member to write in the object form; those below it are already in the canonical
    // text. While the object is being read it passes a section only after streaming it, so a
    // section met for the first time is never below it.
    std::size_t emitted_ = 0;
};

// Only a fault in the JSON gets the "can't be read" sentence here. Input and Caller faults keep
// their text, because the functions further out add what they know, such as the path.
ReadFailure failure_of(const Reader& r, std::string text) {
    if (r.fault() == Fault::Input) return ReadFailure{Fault::Input, std::move(text)};
    if (r.fault() == Fault::Caller) return ReadFailure{Fault::Caller, std::move(text)};
    return ReadFailure{Fault::Json, cant_read_backup(text)};
}

// Collects a whole body, for the texts that are read in memory.
class BodyCollector final : public BodyVisitor {
  public:
    Body body;
    // Creating the empty list here keeps an empty section apart from an absent one, and gives the
    // row methods below the list they dereference without a test. learning_state is not in the
    // chain, because its own method assigns the whole value.
    Status section_begin(std::string_view key) override {
        if (key == "categories") body.categories.emplace();
        else if (key == "sort_corrections") body.sort_corrections.emplace();
        else if (key == "pass_corrections") body.pass_corrections.emplace();
        else if (key == "albums") body.albums.emplace();
        else if (key == "photo_marks") body.photo_marks.emplace();
        else if (key == "dup_decisions") body.dup_decisions.emplace();
        else if (key == "meta_provenance") body.meta_provenance.emplace();
        else if (key == "ledger") body.ledger.emplace();
        return {};
    }
    Status category(CategoryRow&& r) override { return body.categories->push_back(std::move(r)), Status{}; }
    Status correction(std::string_view key, CorrectionRow&& r) override {
        (key == "sort_corrections" ? body.sort_corrections : body.pass_corrections)->push_back(std::move(r));
        return {};
    }
    Status learning_state(LearningState&& s) override { return body.learning_state = std::move(s), Status{}; }
    Status album_begin(const std::string& name, const std::string& created_at) override {
        body.albums->push_back(AlbumRow{name, created_at, {}});
        return {};
    }
    // Adds to the album pushed last, so it relies on album_begin having come first, as
    // stream_hashes arranges.
    Status album_photo(std::string&& h) override { return body.albums->back().photo_hashes.push_back(std::move(h)), Status{}; }
    Status photo_mark(PhotoMark&& r) override { return body.photo_marks->push_back(std::move(r)), Status{}; }
    Status dup_group(DupGroupRow&& r) override { return body.dup_decisions->push_back(std::move(r)), Status{}; }
    Status meta_provenance(MetaProvRow&& r) override { return body.meta_provenance->push_back(std::move(r)), Status{}; }
    Status ledger(LedgerRow&& r) override { return body.ledger->push_back(std::move(r)), Status{}; }
};

}  // namespace

std::string cant_read_backup(std::string_view reason) {
    return fmt::format("This backup can't be read \u2014 it may have been edited, or the file may be damaged ({}).",
                       reason);
}

// Uses the same writer setting as the canonical writer in parse_stream. The two must agree, or a
// checksum made from this text would not match the one computed on reading.
Result<std::string> canonical_body_json(const Body& body) {
    StringOutput out;
    JsonWriter w(out, false);
    emit(w, body);
    w.flush();
    return std::move(out.text);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256Output digest;
    digest.write(bytes);
    return digest.hex();
}

std::string newer_format_error(uint32_t version) {
    return fmt::format(
        "This backup was written by a newer Orrerium (format v{}; this build understands up to v{}). Nothing has "
        "been changed. Update Orrerium, then open it again.",
        version, kBackupFormatVersion);
}

// Writes `checksum` as given, without comparing it with the body. The writer setting differs from
// that of the canonical text, which does no harm to the checksum, as a reader recomputes it from
// the values and not from this layout.
std::string envelope_file_text(const Body& body, const std::string& checksum) {
    StringOutput out;
    JsonWriter w(out, true);
    w.begin_object();
    w.key("checksum"), w.string(checksum);
    w.key("body"), emit(w, body);
    w.end_object();
    w.flush();
    return std::move(out.text);
}

// Reads the envelope and returns the recorded and the computed checksum side by side without
// comparing them; that is left to read_backup. The visitor has already been given all the rows by
// then.
std::expected<ParsedBackup, ReadFailure> parse_stream(Input& in, BodyVisitor& visitor) {
    Reader r(in, kBackupMaxDepth);
    Sha256Output digest;
    JsonWriter canon(digest, false);
    BodyReader body(r, canon, visitor);
    std::string recorded;
    bool have_body = false;

    // A byte-order mark is no white space: the value must start at the first byte.
    auto envelope = [&]() -> Status {
        auto kind = r.next_kind();
        if (!kind) return fail(std::move(kind.error()));
        if (*kind == Kind::Array) {
            std::size_t count = 0;
            auto ok = r.array([&](std::size_t i) -> Status {
                count = i + 1;
                if (i == 0) return r.read(recorded);
                if (i == 1) return body.read_body();
                if (auto skipped = r.skip(); !skipped) return skipped;
                return r.json_fault(r.located("trailing characters"));
            });
            if (!ok) return ok;
            if (count < 2)
                return r.json_fault(r.located(fmt::format("invalid length {}, expected struct Envelope with 2 elements", count)));
            return {};
        }
        if (*kind != Kind::Object) return r.wrong_type("struct Envelope");
        bool have_checksum = false;
        // The two members may come in either order, as the checksums are compared only after the
        // whole envelope has been read. A second body is refused before it is read, so BodyReader
        // runs just once.
        auto ok = r.object([&](std::string&& key, const Position& at) -> Status {
            if (key == "checksum") {
                if (have_checksum) return r.json_fault(strict_json::at_position("duplicate field `checksum`", at));
                have_checksum = true;
                return r.read(recorded);
            }
            if (key == "body") {
                if (have_body) return r.json_fault(strict_json::at_position("duplicate field `body`", at));
                have_body = true;
                return body.read_body();
            }
            return r.skip();
        });
        if (!ok) return ok;
        if (!have_checksum) return r.json_fault(r.located("missing field `checksum`"));
        if (!have_body) return r.json_fault(r.located("missing field `body`"));
        return {};
    };
    if (auto ok = envelope(); !ok) return std::unexpected(failure_of(r, std::move(ok.error())));
    if (auto ok = r.finish(); !ok) return std::unexpected(failure_of(r, std::move(ok.error())));
    // The digest must have received all of the canonical text before hex() is asked for, so the
    // writer is flushed first.
    canon.flush();
    return ParsedBackup{std::move(body.header), std::move(recorded), digest.hex()};
}

// Judges in a fixed order: the checksum first, then kind, format version and encryption, so those
// header fields are believed only when the sum matches. The refusals are complete sentences marked
// Fault::Json; they do not pass through failure_of and are not wrapped a second time.
ReadResult read_backup(Input& in, BodyVisitor& visitor) {
    auto parsed = parse_stream(in, visitor);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const std::string& recorded = parsed->recorded_checksum;
    const std::string& computed = parsed->computed_checksum;
    auto refused = [](std::string sentence) { return std::unexpected(ReadFailure{Fault::Json, std::move(sentence)}); };
    if (!same_checksum(recorded, computed)) {
        // Trimming serves the message only. A checksum that is empty or blank is shown as
        // "nothing".
        const std::string trimmed = core::trimmed(recorded);
        return refused(fmt::format(
            "This backup doesn't match its own checksum, so it has been changed or damaged since it was written. "
            "Nothing was restored. (recorded {}, computed {})",
            trimmed.empty() ? std::string("nothing") : trimmed, computed));
    }
    const BodyHeader& h = parsed->header;
    if (h.kind != kBackupKind) {
        const std::string kind = core::trimmed(h.kind);
        return refused(fmt::format("That isn't a Orrerium backup \u2014 it says it is \u201c{}\u201d. Nothing was restored.",
                                   kind.empty() ? std::string("(nothing)") : kind));
    }
    // Only a higher version is refused here; the current one and lower ones go on.
    if (h.format_version > kBackupFormatVersion) return refused(newer_format_error(h.format_version));
    if (h.encryption != kNoEncryption)
        return refused(fmt::format("This backup is protected with \u201c{}\u201d, which this build of Orrerium cannot "
                                   "open. Nothing was restored.",
                                   core::trimmed(h.encryption)));
    return std::move(parsed->header);
}

Result<Body> parse_backup(std::string_view text) {
    Input in = Input::of_text(text);
    BodyCollector collector;
    auto read = read_backup(in, collector);
    if (!read) {
        // There is no path to name for a text in memory, so a failing input gets the general
        // sentence. The other faults arrive with their sentence complete.
        if (read.error().fault == Fault::Input) return fail(cant_read_backup(read.error().sentence));
        return fail(std::move(read.error().sentence));
    }
    Body& b = collector.body;
    b.kind = std::move(read->kind);
    b.format_version = read->format_version;
    b.encryption = std::move(read->encryption);
    b.created_at = std::move(read->created_at);
    b.app_version = std::move(read->app_version);
    b.library_root = std::move(read->library_root);
    b.schema_version = read->schema_version;
    b.sections = std::move(read->sections);
    b.notes = std::move(read->notes);
    // `b` is a reference into the collector, so without the explicit move the whole body would be
    // copied.
    return std::move(b);
}

// A negative descriptor stands for nothing to close.
BackupFile::~BackupFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<BackupFile> open_backup_file(const std::string& path) {
    auto refuse = [&](std::string_view cause) { return fail(fmt::format("Couldn't read {}: {}", path, cause)); };
    // Not blocking: a named pipe or a terminal picked by mistake must not hold the command.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return refuse(core::errno_text(errno));
    struct stat st {};
    std::string cause;
    // Opening a directory read-only succeeds, so it is found out here. The test asks the open
    // descriptor and not the path, so it describes the very file that will be read. The regular
    // file it insists on can also be sought in, which marked sections need.
    if (::fstat(fd, &st) != 0) cause = core::errno_text(errno);
    else if (S_ISDIR(st.st_mode)) cause = core::errno_text(EISDIR);
    else if (!S_ISREG(st.st_mode)) cause = "it is not a file";
    if (!cause.empty()) {
        ::close(fd);
        return refuse(cause);
    }
    // From here the BackupFile owns the descriptor and closes it; the refusal above has to close
    // it by hand.
    return BackupFile(fd, identity_of(st));
}

ReadResult read_backup_file(const BackupFile& file, const std::string& path, BodyVisitor& visitor, bool watch) {
    // With `watch` the input is given the identity taken when the file was opened. Two watched
    // readings of one BackupFile are therefore held to the same identity, which also covers a
    // change between them.
    Input in = Input::of_file(file.fd(), watch ? std::optional<FileIdentity>(file.identity()) : std::nullopt);
    auto read = read_backup(in, visitor);
    if (!read && read.error().fault == Fault::Input)
        read.error().sentence = fmt::format("Couldn't read {}: {}", path, read.error().sentence);
    return read;
}

}  // namespace catbackup
