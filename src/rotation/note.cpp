#include "rotation/note.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <fstream>
#include <span>
#include <sstream>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"
#include "rotation/rotation.h"
#include "metadata/exif.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/row_write.h"
#include "library/transfer.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "sidecars/sidecar_record.h"

namespace rotation {

namespace {

constexpr std::string_view kTiffNamespace = "http://ns.adobe.com/tiff/1.0/";
constexpr std::size_t kMaxSideFileBytes = 16u << 20;

std::string system_text() { return std::strerror(errno); }

// The Orientation of the primary image directory, counted only when stored as a whole number.
std::optional<int64_t> read_back_orientation(const fs::path& p) {
    try {
        // Read through a buffered stream of the file, as any reader of the photo would.
        Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(p.string()));
        auto image = Exiv2::ImageFactory::open(io);
        if (!image.get()) return std::nullopt;
        image->readMetadata();
        const auto& exif = image->exifData();
        const auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (it == exif.end() || it->count() == 0) return std::nullopt;
        switch (it->typeId()) {
            case Exiv2::unsignedByte:
            case Exiv2::unsignedShort:
            case Exiv2::unsignedLong: return static_cast<int64_t>(it->toLong(0));
            default: return std::nullopt;
        }
    } catch (...) {
        return std::nullopt;
    }
}

// The end of an attribute value opened by `quote` at `open`, or npos.
std::size_t closing_quote(std::string_view text, std::size_t open) {
    return text.find(text[open], open + 1);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the value of a `tiff:Orientation` attribute starts (its opening quote), or npos.
// Only a real attribute counts: preceded by white space, then "=" and a quote of either kind,
// with white space allowed around the "=".
std::size_t attribute_value(std::string_view text) {
    constexpr std::string_view kName = "tiff:Orientation";
    for (std::size_t at = text.find(kName); at != std::string_view::npos; at = text.find(kName, at + 1)) {
        if (at == 0 || !is_space(text[at - 1])) continue;
        std::size_t i = at + kName.size();
        while (i < text.size() && is_space(text[i])) ++i;
        if (i >= text.size() || text[i] != '=') continue;
        ++i;
        while (i < text.size() && is_space(text[i])) ++i;
        if (i < text.size() && (text[i] == '"' || text[i] == '\'')) return i;
    }
    return std::string_view::npos;
}

// The end of a start tag beginning at `from`: the first ">" outside quoted attribute values;
// none when another tag begins first (the start tag is broken).
std::size_t tag_end(std::string_view text, std::size_t from) {
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        } else if (c == '<') {
            return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

Result<std::string> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return fail(system_text());
    std::string text;
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxSideFileBytes) return fail("it is too large to be an XMP side file");
    }
    if (in.bad()) return fail(system_text());
    return text;
}

// The catalog writes after the rename and the end of the temporary's record, in one transaction.
Status catalog_follows(catalog::Connection& conn, own_file::RecordedTemporary& tmp, const FollowNote& follow) {
    const auto not_followed = [](std::string why) {
        return fail("the note was written but the catalog could not record it: " + why);
    };
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return not_followed(std::move(tx.error()));
    if (follow)
        if (auto done = follow(conn); !done) return not_followed(std::move(done.error()));
    if (auto done = tmp.complete(); !done) return not_followed(std::move(done.error()));
    if (auto done = tx->commit(); !done) return not_followed(std::move(done.error()));
    return {};
}

// The launch's record of what `follow` writes, before the rename.
Status note_at_launch(own_file::RecordedTemporary& tmp, const FollowAtLaunch& at_launch) {
    if (at_launch.step.empty()) return {};
    return tmp.finish_with(at_launch.step, at_launch.values);
}

}  // namespace

void register_landed_side_files() { sidecar_record::register_landed_new_side_files(); }

std::string fresh_side_file(uint16_t orientation) {
    return fmt::format(
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Orrerium\">\n"
        " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "  <rdf:Description rdf:about=\"\" xmlns:tiff=\"{}\" tiff:Orientation=\"{}\"/>\n"
        " </rdf:RDF>\n"
        "</x:xmpmeta>\n"
        "<?xpacket end=\"w\"?>\n",
        kTiffNamespace, orientation);
}

std::optional<std::string> edit_side_file_text(std::string_view text, uint16_t orientation) {
    const std::string value = std::to_string(orientation);
    std::string out(text);
    if (const auto open = attribute_value(text); open != std::string_view::npos) {
        const auto close = closing_quote(text, open);
        if (close == std::string_view::npos) return std::nullopt;
        out.replace(open + 1, close - open - 1, value);
        return out;
    }
    constexpr std::string_view kOpen = "<tiff:Orientation>", kClose = "</tiff:Orientation>";
    if (const auto at = text.find(kOpen); at != std::string_view::npos) {
        const auto start = at + kOpen.size();
        const auto end = text.find(kClose, start);
        if (end == std::string_view::npos) return std::nullopt;
        out.replace(start, end - start, value);
        return out;
    }
    // An orientation written in any other form is not ours to guess at: adding one beside
    // it would give the element two.
    if (text.find("tiff:Orientation") != std::string_view::npos) return std::nullopt;
    constexpr std::string_view kDescription = "<rdf:Description";
    const auto at = text.find(kDescription);
    if (at == std::string_view::npos) return std::nullopt;
    const auto end = tag_end(text, at + kDescription.size());
    if (end == std::string_view::npos) return std::nullopt;
    const std::size_t insert_at = end > at && text[end - 1] == '/' ? end - 1 : end;
    const std::string_view tag = text.substr(at, end - at);
    std::string added;
    if (tag.find("xmlns:tiff=") == std::string_view::npos) added += fmt::format(" xmlns:tiff=\"{}\"", kTiffNamespace);
    added += fmt::format(" tiff:Orientation=\"{}\"", value);
    out.insert(insert_at, added);
    return out;
}

Status write_file_note(catalog::Connection& conn, const file_guard::Proven& proven, uint16_t orientation,
                       const FollowFileNote& follow, const FollowAtLaunch& at_launch) {
    metadata::exif_library_ready();
    // The note goes into the bytes proven, read through the file held open: a second read of
    // the name could read another file put there since.
    auto bytes = proven.read_whole();
    if (!bytes) return fail(std::move(bytes.error().sentence));
    struct stat held{};
    if (::fstat(proven.fd(), &held) != 0) return fail(std::string("could not make a working copy: ") + std::strerror(errno));
    // Recorded before it exists, created under a name only this rewrite uses: a kill before
    // the rename leaves a temporary the next launch removes, and no file beside the photo is
    // ever taken for it.
    const fs::path& file = proven.path();
    auto tmp = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, file, file.string());
    if (!tmp) return fail("could not make a working copy: " + tmp.error());
    if (auto copied = tmp->write(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                 held.st_mode & 07777, true);
        !copied)
        return fail("could not make a working copy: " + copied.error());
    try {
        Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(tmp->path().string()));
        auto image = Exiv2::ImageFactory::open(io);
        if (!image.get()) throw std::runtime_error("the file is not a picture the EXIF writer knows");
        // Read whole first: writing rewrites every metadata block, and one that was not read
        // (XMP, IPTC, a comment) would be lost.
        image->readMetadata();
        Exiv2::ExifData& exif = image->exifData();
        exif["Exif.Image.Orientation"] = Exiv2::UShortValue(orientation);
        image->writeMetadata();
    } catch (const std::exception& e) {
        return fail(std::string("the orientation note could not be written: ") + e.what());
    } catch (...) {
        return fail("the orientation note could not be written: the EXIF writer failed");
    }
    if (read_back_orientation(tmp->path()) != std::optional<int64_t>(orientation))
        return fail("the orientation note did not survive being written to this file, so nothing was changed");
    if (auto synced = tmp->sync(); !synced)
        return fail("the new copy could not be saved safely, so nothing was changed: " + synced.error());
    const library::CopyFacts made = library::copy_facts(tmp->path());
    if (!made.hash) return fail("the new copy could not be read back, so nothing was changed");
    if (auto noted = note_at_launch(*tmp, at_launch); !noted) return fail(std::move(noted.error()));
    if (auto replaced = tmp->replace_proven(proven); !replaced)
        return fail("the file could not be replaced: " + replaced.error());
    const NoteBytes written{made.bytes, *made.hash};
    return catalog_follows(conn, *tmp, [&](catalog::Connection& c) -> Status {
        return follow ? follow(c, written) : Status{};
    });
}

Status write_side_file_note(catalog::Connection& conn, int64_t photo_id, const fs::path& side_file, uint16_t orientation,
                            const FollowNote& follow, const FollowAtLaunch& at_launch) {
    const std::string shown = core::utf8_lossy(side_file.string());
    const std::string not_editable = shown + " is not an XMP file Orrerium can edit";
    std::error_code ec;
    const auto status = fs::symlink_status(side_file, ec);
    const bool existed = fs::exists(status);
    // A link, folder or device under the side file's name is never read or replaced.
    if (existed && !fs::is_regular_file(status)) return fail(not_editable);

    std::string text;
    mode_t mode = 0644;
    // A side file the catalog records is rewritten only while it holds what its row says: one
    // someone edited since Orrerium last placed or wrote it is theirs, kept as it is.
    std::optional<sidecar_record::Proof> proof;
    if (existed) {
        auto proved = sidecar_record::prove_before_rewrite(conn, side_file);
        if (!proved) return fail(std::move(proved.error().sentence));
        proof = std::move(*proved);
        auto whole = read_whole(side_file);
        if (!whole) return fail(shown + " could not be read: " + whole.error());
        if (!proof->holds(*whole)) return fail(shown + " changed while Orrerium was reading it, so it was kept as it is");
        // Text that is not UTF-8 is not edited, so none of it can be lost.
        if (!core::utf8_valid(*whole)) return fail(not_editable);
        auto edited = edit_side_file_text(*whole, orientation);
        if (!edited) return fail(not_editable);
        text = std::move(*edited);
        struct stat st {};
        if (::stat(side_file.c_str(), &st) == 0) mode = st.st_mode & 07777;
    } else {
        text = fresh_side_file(orientation);
    }

    auto tmp = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, side_file, side_file.string());
    if (!tmp) return fail("the xside could not be written: " + tmp.error());
    if (auto written = tmp->write(text, mode); !written) return fail("the xside could not be written: " + written.error());
    if (!existed)
        if (auto noted = tmp->finish_with(sidecar_record::kNewSideFileStep,
                                          sidecar_record::new_side_file_values(photo_id, side_file));
            !noted)
            return fail("the xside could not be written: " + noted.error());
    if (auto noted = note_at_launch(*tmp, at_launch); !noted) return fail("the xside could not be written: " + noted.error());
    // A kill after the rename is settled on the row that proved the side file, as the step
    // below records it, wherever that row names the file by the next launch.
    if (proof && proof->row)
        if (auto noted = proof->row->protected_copy ? tmp->proven_by_protected_copy(proof->row->id)
                                                    : tmp->proven_by_companion(proof->row->id);
            !noted)
            return fail("the xside could not be written: " + noted.error());
    // A side file made from nothing never replaces one that appeared meanwhile; a proven one
    // gives way only in the folder it was proven in, while its name still leads to the file
    // proven, and a file that took the name since is kept.
    const Status replaced = !existed                 ? tmp->place_new_target()
                            : proof && proof->file ? tmp->replace_proven(*proof->file)
                                                   : tmp->replace_target();
    if (!replaced) return fail("the xside could not be replaced: " + replaced.error());

    return catalog_follows(conn, *tmp, [&](catalog::Connection& c) -> Status {
        // The new side file's row records the bytes written, never a second read of the name:
        // another program may have written there since the rename, and its bytes are not ours.
        if (!existed)
            (void)sidecar_record::record_new_side_file(c, photo_id, side_file, static_cast<int64_t>(text.size()),
                                       platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()),
                                                                      text.size())));
        // A row that already named the side file records what it holds now, so the next writer
        // can tell the program's own rewrite from someone's edit. The row proven before the
        // rewrite is the one that records it: a reorganise that proved the side file an instant
        // earlier may have carried it on by its name, new bytes and all, and moved its row along
        // before this step, so that no row names the side file's old place any more.
        if (proof && proof->row) (void)sidecar_record::record_written(c, *proof->row, text);
        else (void)sidecar_record::record_written(c, side_file, text);
        return follow ? follow(c) : Status{};
    });
}

}  // namespace rotation
