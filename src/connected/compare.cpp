/*
 * Finds which library photos an Immich server already holds, by comparing SHA-1 fingerprints. A
 * run first lists the server's assets page by page into an in-memory index of fingerprints and
 * sizes, then walks the photos in id order, reads the files whose size could match and looks their
 * digests up. The tally and the last finished photo id are saved in the job's row, so a later run
 * can carry on from there. The index is not saved, so a resumed run lists the server again. The
 * fingerprints matched so far travel in the job's outcome, so that server assets are not counted
 * twice.
 */
#include "connected/compare.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "catalog/shared.h"
#include "connected/held.h"
#include "connected/immich.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "library/file_guard.h"
#include "library/proven_read.h"

namespace compare {

using core::Json;

// ---- the records

Json IndexCounts::serialize() const {
    Json j = Json::object();
    j["bytes_known"] = bytes_known;
    j["external_library"] = external_library;
    j["fingerprinted"] = fingerprinted;
    j["listed"] = listed;
    j["repeated"] = repeated;
    j["unreadable"] = unreadable;
    j["videos"] = videos;
    j["without_fingerprint"] = without_fingerprint;
    return j;
}

Json Tally::serialize() const {
    Json j = Json::object();
    j["local_bytes_read"] = local_bytes_read;
    j["local_checked"] = local_checked;
    j["local_read"] = local_read;
    j["local_skipped_by_size"] = local_skipped_by_size;
    j["local_unreadable"] = local_unreadable;
    j["matched_assets"] = matched_assets;
    j["matched_bytes"] = matched_bytes;
    j["matched_files"] = matched_files;
    return j;
}

namespace {

// A missing key is no error: `out` keeps the value it came with, so a record saved without that
// field still reads. A negative or fractional number is refused.
Status read_count(const Json& j, const char* key, uint64_t& out) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (it->is_number_unsigned()) {
        out = it->get<uint64_t>();
        return {};
    }
    if (it->is_number_integer() && it->get<int64_t>() >= 0) {
        out = static_cast<uint64_t>(it->get<int64_t>());
        return {};
    }
    return fail(std::string("invalid type for ") + key);
}

Status read_text(const Json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_string()) return fail(std::string("invalid type for ") + key);
    out = it->get<std::string>();
    return {};
}

}  // namespace

// Reads the named keys and passes over others. One field of the wrong type refuses the whole
// record, so no half-read counts are returned.
Result<IndexCounts> IndexCounts::deserialize(const Json& j) {
    if (!j.is_object()) return fail("expected an object");
    IndexCounts c;
    for (auto [key, field] : {std::pair{"listed", &c.listed}, {"fingerprinted", &c.fingerprinted},
                              {"without_fingerprint", &c.without_fingerprint},
                              {"external_library", &c.external_library}, {"unreadable", &c.unreadable},
                              {"videos", &c.videos}, {"bytes_known", &c.bytes_known}, {"repeated", &c.repeated}})
        if (auto s = read_count(j, key, *field); !s) return fail(s.error());
    return c;
}

Result<Tally> Tally::deserialize(const Json& j) {
    if (!j.is_object()) return fail("expected an object");
    Tally t;
    for (auto [key, field] : {std::pair{"local_checked", &t.local_checked}, {"local_read", &t.local_read},
                              {"local_skipped_by_size", &t.local_skipped_by_size},
                              {"local_unreadable", &t.local_unreadable}, {"local_bytes_read", &t.local_bytes_read},
                              {"matched_files", &t.matched_files}, {"matched_assets", &t.matched_assets},
                              {"matched_bytes", &t.matched_bytes}})
        if (auto s = read_count(j, key, *field); !s) return fail(s.error());
    return t;
}

Json CompareReport::serialize() const {
    Json j = Json::object();
    j["address"] = address;
    j["current"] = current;
    j["library_total"] = library_total;
    j["phase"] = phase;
    // Left out when empty; `read` takes the absent key as empty text, so the record still
    // round-trips.
    if (!resume_prints.empty()) j["resume_prints"] = resume_prints;
    j["server"] = server.serialize();
    j["tally"] = tally.serialize();
    return j;
}

// Restores a saved report. `server` and `tally` may be absent and then stay at their defaults, but
// if present they must read fully or the whole report is refused.
Result<CompareReport> CompareReport::read(std::string_view text) {
    // The strict reader refuses a key given twice anywhere in the text.
    auto doc = strict_json::parse(text);
    if (!doc) return fail(doc.error());
    const Json& j = doc->value;
    if (!j.is_object()) return fail("expected an object");
    CompareReport r;
    for (auto [key, field] : {std::pair{"phase", &r.phase}, {"address", &r.address}, {"current", &r.current},
                              {"resume_prints", &r.resume_prints}})
        if (auto s = read_text(j, key, *field); !s) return fail(s.error());
    if (auto s = read_count(j, "library_total", r.library_total); !s) return fail(s.error());
    if (auto it = j.find("server"); it != j.end()) {
        auto c = IndexCounts::deserialize(*it);
        if (!c) return fail(c.error());
        r.server = *c;
    }
    if (auto it = j.find("tally"); it != j.end()) {
        auto t = Tally::deserialize(*it);
        if (!t) return fail(t.error());
        r.tally = *t;
    }
    return r;
}

size_t PrintHash::operator()(const Print& p) const noexcept {
    size_t h;
    std::memcpy(&h, p.data(), sizeof h);  // already a digest: its bytes are spread evenly
    return h;
}

size_t SeenHash::operator()(const SeenKey& k) const noexcept {
    size_t h;
    std::memcpy(&h, k.bytes.data(), sizeof h);
    return h;
}

// ---- checkpoint, prints, outcomes

void save_checkpoint(catalog::Connection& conn, std::optional<int64_t> job_id, int64_t last_photo_id,
                     const CompareReport& report) {
    // Without a job id there is no row to write to. A failed write is ignored as well: the
    // comparison goes on, and a later resume starts from an older checkpoint.
    if (!job_id) return;
    auto s = conn.prepare("UPDATE jobs SET checkpoint = ?1, progress_json = ?2 WHERE id = ?3");
    if (!s) return;
    s->bind(1, last_photo_id).bind(2, report.serialize().dump()).bind(3, *job_id);
    (void)s->run();
}

std::vector<Print> matched_prints(const ServerIndex& index) {
    std::vector<Print> out;
    for (const auto& [print, entry] : index.prints)
        if (entry.matched) out.push_back(print);
    // Sorted because a hash map has no dependable order; the same set of matches then encodes to
    // the same text.
    std::sort(out.begin(), out.end());
    return out;
}

// Packs the 20-byte digests end to end and encodes them as one base64 text. One print gives 28
// characters, three prints (60 bytes) give 80. No prints give an empty text, which `serialize`
// then leaves out.
std::string encode_prints(const std::vector<Print>& prints) {
    if (prints.empty()) return {};
    std::string bytes;
    bytes.reserve(prints.size() * 20);
    for (const auto& p : prints) bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The length libsodium gives includes the terminating zero, which must not stay inside the
    // string.
    out.resize(std::strlen(out.c_str()));
    return out;
}

namespace {

// Strict base64: the length must be a multiple of four and the whole text must decode. 28
// characters get a buffer of 24 bytes, of which a digest fills 20. Empty text decodes to an empty
// string, not to none.
std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Given an end pointer, libsodium stops at the first character it does not know and still
    // reports success, so the text counts as valid only if the end was reached.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace

std::optional<std::vector<Print>> decode_prints(std::string_view text) {
    auto bytes = decode_base64(text);
    // Anything but whole 20-byte digests is refused, since a cut text would otherwise lose its
    // last print unnoticed.
    if (!bytes || bytes->size() % 20 != 0) return std::nullopt;
    std::vector<Print> out(bytes->size() / 20);
    for (size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].data(), bytes->data() + i * 20, 20);
    return out;
}

std::optional<Print> decode_checksum(std::string_view text) {
    auto bytes = decode_base64(core::trim_white_space(text));
    // A SHA-1 digest is exactly 20 bytes. A checksum of another length is treated as no
    // fingerprint, and its asset is counted under `without_fingerprint`.
    if (!bytes || bytes->size() != 20) return std::nullopt;
    Print p;
    std::memcpy(p.data(), bytes->data(), 20);
    return p;
}

// Puts the prints into a copy, so the caller's report stays without them. When both a stop and a
// pause were asked for, `stop` is true and the job ends as cancelled.
jobs::JobOutcome stopped_outcome(bool stop, const CompareReport& report, const std::vector<Print>& prints) {
    CompareReport copy = report;
    copy.resume_prints = encode_prints(prints);
    return stop ? jobs::JobOutcome::cancelled(copy.serialize()) : jobs::JobOutcome::paused(copy.serialize());
}

jobs::JobOutcome failed_outcome(std::string message, const CompareReport& report, const std::vector<Print>& prints) {
    CompareReport copy = report;
    copy.resume_prints = encode_prints(prints);
    return jobs::JobOutcome::failed_with_progress(std::move(message), copy.serialize());
}

// ---- the job

namespace {

using immich::ConnectorError;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoKey =
    "Orrerium no longer has your Immich API key, because it is only kept while Orrerium is open. Paste the key again "
    "on the Connected libraries page, then press Resume.";
constexpr uint64_t kPageSize = 1000;
// Bounds a listing for which the server gives no total: with 1000 assets a page, it ends at about
// ten million.
constexpr uint32_t kMostFollowOnPages = 10000;
constexpr int64_t kBatch = 200;
constexpr uint64_t kBeatBytes = 16ull << 20;

// A one-use hasher: `finish` closes the digest, so nothing may be added after it and a new object
// is needed for the next input.
struct Sha1 {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    Sha1() { EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr); }
    void update(const void* data, size_t n) { EVP_DigestUpdate(ctx.get(), data, n); }
    Print finish() {
        Print p{};
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx.get(), p.data(), &n);
        return p;
    }
};

SeenKey seen_key(const std::string& id) {
    Sha1 h;
    h.update(id.data(), id.size());
    const Print d = h.finish();
    SeenKey k;
    // The first 16 bytes of the digest stand for the id, so the set of seen assets costs the same
    // per entry however long the server's ids are.
    std::memcpy(k.bytes.data(), d.data(), 16);
    return k;
}

// A page number: decimal digits, optionally after "+", below 2^32.
std::optional<uint32_t> page_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    uint32_t v = 0;
    // `from_chars` takes no leading "+", which is why it was removed above. "4294967296" is out of
    // range for 32 bits and gives none, not a wrapped 0.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

// None means the size is unknown, which is different from 0: one indexed asset of unknown size
// makes `list_server` switch off skipping by size.
std::optional<uint64_t> file_size_of(const Json& item) {
    auto exif = item.find("exifInfo");
    if (exif == item.end() || !exif->is_object()) return std::nullopt;
    auto size = exif->find("fileSizeInByte");
    if (size == exif->end()) return std::nullopt;
    if (size->is_number_unsigned()) return size->get<uint64_t>();
    if (size->is_number_integer()) return 0;  // a negative size
    if (size->is_number_float()) {
        const double d = size->get<double>();
        // Written as a negation so that NaN, which fails every comparison, also ends up here.
        if (!(d > 0)) return 0;
        // The literal rounds to 2^64 as a double. Converting a value that large to uint64_t is
        // undefined, so it is capped before the cast.
        if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
        return static_cast<uint64_t>(d);
    }
    return std::nullopt;
}

bool text_member_is(const Json& item, const char* key, std::string_view value) {
    auto it = item.find(key);
    return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// Where the next request starts. The first request names neither page nor cursor. Equality lets
// `list_server` notice a server that hands back the marker just used, which would otherwise loop
// without end.
struct Paging {
    enum class Kind { First, Page, Cursor } kind = Kind::First;
    uint32_t page = 0;
    std::string cursor;
    bool operator==(const Paging&) const = default;
};

struct Photo {
    int64_t id = 0;
    std::string name;
};

// One comparison from start to end, good for a single `go`: the index, tally and position gather
// in its members and are not reset. It keeps a reference to the job's inputs, which must outlive
// it.
class Run {
  public:
    explicit Run(jobs::JobInputs& in) : in_(in), roots_(file_guard::Roots::of(in.root, in.settings)) {}

    jobs::JobOutcome go() {
        in_.progress.phase_started("preparing");
        if (auto it = in_.params.find("job_id"); it != in_.params.end() && it->is_number_integer())
            job_id_ = it->get<int64_t>();
        // Must come before the first step that can fail, because `fail_early` hands the saved
        // progress back and would otherwise report the job as having none.
        read_saved_state();

        auto held = connected::current_connection();
        if (!held) return fail_early(kNoKey);
        // Copied, because `held` is dropped a few lines below while the address is still needed
        // for the resume check and the report.
        const std::string address = held->server.address;
        connector_ = immich::build_connector(held->server, std::move(held->key));
        held.reset();

        // Decided before the report is filled in, as this step resets `report_` and may put back
        // the saved tally.
        decide_resume(address);

        auto count = in_.conn.query_int("SELECT COUNT(*) FROM photos");
        if (!count) return fail_early("Orrerium could not count your library: " + count.error());
        report_.library_total = static_cast<uint64_t>(std::max<int64_t>(0, count->value_or(0)));

        report_.phase = "listing";
        report_.address = address;
        // Server counts start from zero even on a resume, because the whole listing is done again.
        // The restored tally stays.
        report_.server = {};
        report_.current.clear();
        report_.resume_prints.clear();
        in_.progress.report(0, 0, report_.serialize());

        if (auto end = list_server()) {
            wipe_connector();
            return *end;
        }
        // The local pass needs only the index, so the key is wiped before that long stretch of
        // file reading.
        wipe_connector();
        return local_pass();
    }

  private:
    jobs::JobInputs& in_;
    const file_guard::Roots roots_;
    std::optional<int64_t> job_id_;
    std::optional<std::pair<int64_t, CompareReport>> saved_;
    CompareReport report_;
    ServerIndex index_;
    std::vector<Print> restored_;
    int64_t last_id_ = 0;
    uint64_t done_ = 0;
    immich::ImmichConnector connector_;

    void wipe_connector() {
        connector_.key.wipe();
        connector_.client.reset();
    }

    // Any trouble here, such as no row, a NULL checkpoint or an unreadable report, leaves `saved_`
    // empty, and the run starts from the beginning.
    void read_saved_state() {
        if (!job_id_) return;
        auto s = in_.conn.prepare("SELECT checkpoint, progress_json FROM jobs WHERE id = ?1");
        if (!s) return;
        s->bind(1, *job_id_);
        auto row = s->step();
        if (!row || !*row) return;
        if (s->column_type(0) != 1 /*SQLITE_INTEGER*/ || s->column_type(1) != 3 /*SQLITE_TEXT*/) return;
        auto report = CompareReport::read(s->column_text(1));
        if (!report) return;
        saved_ = std::pair{s->column_int(0), std::move(*report)};
    }

    jobs::JobOutcome fail_early(std::string message) {
        wipe_connector();
        // Hands back the progress of the earlier run, not the half-filled report of this one, so a
        // failed listing does not cost the user the matches and prints already found.
        if (saved_) return jobs::JobOutcome::failed_with_progress(std::move(message), saved_->second.serialize());
        return jobs::JobOutcome::failed(std::move(message));
    }

    // Continues the saved run only if it had checked something against this same address. With
    // checkpoint 500 and a tally of 3 matched files, it goes on at the first id above 500,
    // provided the prints of those matches can be decoded. In any other case the tally and the
    // position stay at zero.
    void decide_resume(const std::string& address) {
        report_ = CompareReport{};
        if (!saved_) return;
        const auto& [checkpoint, saved] = *saved_;
        if (checkpoint <= 0 || saved.tally.local_checked == 0 || saved.address != address) return;
        std::vector<Print> prints;
        if (!saved.resume_prints.empty()) {
            auto decoded = decode_prints(saved.resume_prints);
            // Damaged prints make the run start over, since the tally they belong to could no
            // longer be continued correctly.
            if (!decoded) return;
            prints = std::move(*decoded);
        }
        // Matches counted without the prints that name them cannot be told apart from new
        // ones, so such a run (left by a crash) starts over rather than count them twice.
        if ((saved.tally.matched_files == 0 && saved.tally.matched_assets == 0) || !prints.empty()) {
            report_.tally = saved.tally;
            last_id_ = checkpoint;
            restored_ = std::move(prints);
        }
    }

    // A job given no flag counts as never asked to stop; the same holds for `pause`.
    bool stop() const { return in_.stop && in_.stop->load(); }
    bool pause() const { return in_.pause && in_.pause->load(); }

    // Ends the run when the listing fails or is stopped; none when it is complete.
    // How many assets the server says it holds, when it says so: a listing that runs on far
    // past that is not the server's library, and is not held in memory page after page.
    std::optional<uint64_t> server_total() {
        auto answer = immich::send_request(connector_, immich::Method::Get, "/assets/statistics", true, std::nullopt,
                                           "asset.statistics", connector_.small_answer_limit);
        const auto* read = std::get_if<platform::WipedValue>(&answer);
        const Json* stats = read ? &**read : nullptr;
        // The total is only a help: an error or an answer of another shape gives none, and the
        // listing goes on without this bound.
        if (!stats || !stats->is_object()) return std::nullopt;
        auto total = stats->find("total");
        if (total == stats->end() || !total->is_number_unsigned()) return std::nullopt;
        return total->get<uint64_t>();
    }

    // Reads the server's assets into `index_` and returns none once the last page is in. An
    // outcome means the run is over and `go` passes it on.
    std::optional<jobs::JobOutcome> list_server() {
        Paging paging;
        uint32_t follow_ons = 0;
        // Assets added while the listing runs are room enough for a page, or a hundredth.
        const std::optional<uint64_t> total = server_total();
        // For a total of 50,000 the margin is a full page, so 51,000 may be listed; for 300,000 it
        // is a hundredth, so 303,000.
        const uint64_t most_listed =
            total ? *total + std::max<uint64_t>(kPageSize, *total / 100) : std::numeric_limits<uint64_t>::max();
        for (;;) {
            Json body = Json::object();
            if (paging.kind == Paging::Kind::Cursor) body["cursor"] = paging.cursor;
            if (paging.kind == Paging::Kind::Page) body["page"] = paging.page;
            body["size"] = kPageSize;
            body["withExif"] = true;
            auto answer = immich::send_request(connector_, immich::Method::Post, "/search/metadata", true, body,
                                               "asset.read", connector_.page_answer_limit);
            if (auto* e = std::get_if<ConnectorError>(&answer)) return fail_early(e->sentence());
            const Json& page = *std::get<platform::WipedValue>(answer);
            const Json* items = nullptr;
            const Json* assets = nullptr;
            if (page.is_object())
                if (auto a = page.find("assets"); a != page.end() && a->is_object()) {
                    assets = &*a;
                    if (auto i = a->find("items"); i != a->end() && i->is_array()) items = &*i;
                }
            if (!items) return fail_early(ConnectorError::of(ConnectorError::Kind::NotImmich).sentence());

            uint64_t unreadable = 0;
            // Pointers into this page's answer, valid only for this turn of the loop. What
            // outlasts it is copied into `index_`.
            std::vector<const Json*> kept;
            for (const Json& item : *items) {
                auto id = item.is_object() ? item.find("id") : item.end();
                if (!item.is_object() || id == item.end() || !id->is_string()) {
                    ++unreadable;
                    continue;
                }
                // Assets in the server's trash are left out before anything is counted, so a photo
                // whose only server copy is there does not show as matched.
                if (auto t = item.find("isTrashed"); t != item.end() && t->is_boolean() && t->get<bool>()) continue;
                kept.push_back(&item);
            }
            Paging next;
            bool has_next = false;
            // A cursor wins over a page number. An empty or absent cursor falls through to
            // `nextPage`, and with neither the listing is complete.
            if (auto c = assets->find("nextCursor"); c != assets->end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
                next.kind = Paging::Kind::Cursor;
                next.cursor = c->get<std::string>();
                has_next = true;
            } else if (auto p = assets->find("nextPage"); p != assets->end() && p->is_string()) {
                if (auto n = page_number(p->get_ref<const std::string&>())) {
                    next.kind = Paging::Kind::Page;
                    next.page = *n;
                    has_next = true;
                }
            }

            // Checked before this page enters the index. The prints handed back are the restored
            // ones, because nothing in the index is marked as matched until the local pass begins.
            if (stop() || pause()) return stopped_outcome(stop(), report_, restored_);

            uint64_t fresh = 0;
            for (const Json* item : kept) {
                // An asset can turn up on two pages when the server's list shifts between
                // requests. Only its first appearance counts; later ones add to `repeated` alone.
                if (!index_.seen.insert(seen_key((*item)["id"].get_ref<const std::string&>())).second) {
                    ++index_.counts.repeated;
                    continue;
                }
                ++fresh;
                ++index_.counts.listed;
                if (text_member_is(*item, "type", "VIDEO")) ++index_.counts.videos;
                if (auto lib = item->find("libraryId");
                    lib != item->end() && lib->is_string() && !lib->get_ref<const std::string&>().empty()) {
                    // Assets of an external library count as listed but do not enter `prints`, so
                    // no local photo can match them.
                    ++index_.counts.external_library;
                    continue;
                }
                std::optional<Print> print;
                if (auto sum = item->find("checksum"); sum != item->end() && sum->is_string())
                    print = decode_checksum(sum->get_ref<const std::string&>());
                if (!print) {
                    ++index_.counts.without_fingerprint;
                    continue;
                }
                ++index_.counts.fingerprinted;
                const auto size = file_size_of(*item);
                if (size) {
                    index_.counts.bytes_known += *size;
                    index_.sizes.insert(*size);
                } else {
                    // One asset of unknown size could equal a local file of any size, so from here
                    // on the local pass must read every file it can open.
                    index_.size_unknown = true;
                }
                // Several assets may share a fingerprint. Two of 5 MB each give count 2 and 10 MB,
                // and the first local match adds both to the tally together.
                PrintEntry& entry = index_.prints[*print];
                ++entry.count;
                entry.bytes += size.value_or(0);
            }
            index_.counts.unreadable += unreadable;
            report_.server = index_.counts;
            in_.progress.report(0, 0, report_.serialize());

            const ConnectorError unexpected = ConnectorError::of(ConnectorError::Kind::UnexpectedAnswer);
            // A page of nothing but known assets means the server is repeating itself. A page with
            // only trashed or unreadable items leaves `kept` empty and passes.
            if (!kept.empty() && fresh == 0) return fail_early(unexpected.sentence());
            if (index_.counts.listed > most_listed) return fail_early(unexpected.sentence());
            if (!has_next) return std::nullopt;
            ++follow_ons;
            // The same marker twice in a row would fetch the same page for ever; the page limit
            // ends longer cycles that this comparison cannot see.
            if (next == paging || follow_ons > kMostFollowOnPages) return fail_early(unexpected.sentence());
            paging = std::move(next);
        }
    }

    // `Counted` means the photo is settled, an unreadable one included; `Stopped` means it has to
    // be read again on resume.
    enum class Visit { Counted, Stopped };

    // The photo's file is read through the library's guard: opened without following a link,
    // proven by its length, and its bytes proven to be the photo's as they are fingerprinted.
    // A link at its place, another file swapped in or one changed while read is unreadable here:
    // counting it as on the server would tell the user a photo is safe there that is not.
    Visit read_file(file_guard::Proven& proven, const std::string& hash, const Json& beat_detail) {
        Sha1 sha;
        uint64_t read_total = 0, since_beat = 0;
        auto streamed = proven_read::stream(proven, hash, [&](std::span<const uint8_t> chunk) {
            sha.update(chunk.data(), chunk.size());
            read_total += chunk.size();
            since_beat += chunk.size();
            // A large video can take long to read, so progress is reported about every 16 MiB
            // within the file too.
            if (since_beat >= kBeatBytes) {
                since_beat = 0;
                in_.progress.report(done_, report_.library_total, beat_detail);
            }
            // Returning false ends the stream between two chunks, so a stop does not wait for a
            // large file to finish.
            return !(stop() || pause());
        });
        if (!streamed) {
            // A file that fails partway adds nothing to the files or bytes read, and its
            // unfinished digest is not looked up.
            ++report_.tally.local_unreadable;
            return Visit::Counted;
        }
        // Leaves before the tally changes. The caller does not move `last_id_` on either, so a
        // resumed run reads this file again from its start.
        if (*streamed == proven_read::Streamed::Stopped) return Visit::Stopped;
        const Print digest = sha.finish();
        if (auto it = index_.prints.find(digest); it != index_.prints.end()) {
            ++report_.tally.matched_files;
            // Files count each time, server assets once per fingerprint. Two local copies of a
            // photo the server holds three times give 2 matched files and 3 matched assets.
            if (!it->second.matched) {
                it->second.matched = true;
                report_.tally.matched_assets += it->second.count;
                report_.tally.matched_bytes += it->second.bytes;
            }
        }
        ++report_.tally.local_read;
        report_.tally.local_bytes_read += read_total;
        return Visit::Counted;
    }

    // The row gets the tally and the last finished photo, the outcome gets the same tally with its
    // matched prints. `decide_resume` needs both once anything has matched.
    jobs::JobOutcome stopped_here() {
        save_checkpoint(in_.conn, job_id_, last_id_, report_);
        return stopped_outcome(stop(), report_, matched_prints(index_));
    }

    // Walks the photos above `last_id_` in id order. Needs the complete index: a photo compared
    // against a partial one would wrongly pass as missing on the server.
    jobs::JobOutcome local_pass() {
        report_.phase = "comparing";
        // Marks what the earlier run matched, so that another local copy does not add those assets
        // again. Prints the server no longer lists are dropped.
        for (const Print& p : restored_)
            if (auto it = index_.prints.find(p); it != index_.prints.end()) it->second.matched = true;
        // Capped because photos may have left the library since: 1000 checked before and 900 there
        // now starts at 900, not beyond the end.
        done_ = std::min(report_.library_total, report_.tally.local_checked);
        in_.progress.report(done_, report_.library_total, report_.serialize());
        auto last_checkpoint = Clock::now();
        auto last_progress = last_checkpoint;

        for (;;) {
            std::vector<Photo> batch;
            {
                // Each batch asks for ids above the last finished one, so it needs no offset that
                // deletions could shift. The inner block drops the statement before files are read
                // and checkpoints are written on the same connection.
                auto s = in_.conn.prepare(
                    "SELECT id, original_name, COALESCE(rel_path,''), COALESCE(original_abs_path,''), raw_linked\n"
                    "             FROM photos WHERE id > ?1 ORDER BY id LIMIT ?2");
                if (!s) return library_failed(s.error());
                s->bind(1, last_id_).bind(2, kBatch);
                for (;;) {
                    auto row = s->step();
                    if (!row) return library_failed(row.error());
                    if (!*row) break;
                    batch.push_back(Photo{s->column_int(0), s->column_text(1)});
                }
            }
            if (batch.empty()) break;
            for (const Photo& photo : batch) {
                report_.current = photo.name;
                if (stop() || pause()) return stopped_here();
                // Built once before the file is read and reused for each beat within it, so its
                // tally does not yet include this photo.
                const Json beat_detail = report_.serialize();
                // A linked RAW is read where the user keeps it, every other photo in the library.
                auto row = file_guard::read_photo(in_.conn, photo.id);
                // A photo whose row cannot be read is given an empty refusal and counted as
                // unreadable below; it does not fail the whole job.
                auto proven = row ? file_guard::prove_photo(roots_, *row, file_guard::Act::Read)
                                  : file_guard::Guarded<file_guard::Proven>(std::unexpected(file_guard::Refusal{}));
                if (!proven) {
                    ++report_.tally.local_unreadable;
                } else if (!index_.size_unknown && !index_.sizes.contains(proven->size())) {
                    // No indexed asset has this size, so the bytes cannot match and the file is
                    // not read. This holds only while the size of every indexed asset is known.
                    ++report_.tally.local_skipped_by_size;
                } else if (read_file(*proven, row->current_hash(), beat_detail) == Visit::Stopped) {
                    return stopped_here();
                }
                ++done_;
                // Moved on only after the photo is settled, together with the tally. Were it set
                // earlier, a stop during the read would skip this photo on resume.
                last_id_ = photo.id;
                ++report_.tally.local_checked;
                const auto now = Clock::now();
                // Saving by time keeps database writes few when thousands of small files pass
                // quickly. Both timers are looked at only between photos.
                if (now - last_checkpoint >= std::chrono::seconds(2)) {
                    save_checkpoint(in_.conn, job_id_, last_id_, report_);
                    last_checkpoint = now;
                }
                if (now - last_progress >= std::chrono::milliseconds(200)) {
                    in_.progress.report(done_, report_.library_total, report_.serialize());
                    last_progress = now;
                }
            }
        }
        report_.phase = "done";
        report_.current.clear();
        save_checkpoint(in_.conn, job_id_, last_id_, report_);
        // Reports the full total as done even if photos were added or removed during the run, so
        // the progress still ends complete.
        in_.progress.report(report_.library_total, report_.library_total, report_.serialize());
        return jobs::JobOutcome::done(report_.serialize());
    }

    jobs::JobOutcome library_failed(const std::string& error) {
        // Saves the position first, so a resume can go on after the last photo that was settled
        // before the catalog failed.
        save_checkpoint(in_.conn, job_id_, last_id_, report_);
        return failed_outcome("Orrerium could not read your library: " + error, report_, matched_prints(index_));
    }
};

}  // namespace

jobs::JobOutcome run_compare_job(jobs::JobInputs& in) { return Run(in).go(); }

}  // namespace compare
