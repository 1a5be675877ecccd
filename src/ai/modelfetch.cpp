/*
 * Fetches one planned file of a model, proves it and gives it its final name, and edits the index
 * of installed files. fetch_file hashes the partial file on disk, asks the hub for the rest from
 * that offset, and writes and hashes each piece as it arrives. Size and checksum are compared
 * before the rename, so a file that fails them never gets the final name. The caller then stores a
 * record through record_for and put_record, or takes a run back with remove_run_files. The partial
 * file is what carries progress from one run to the next.
 */
#include "ai/modelfetch.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/data_home.h"
#include "platform/own_files.h"

#include "core/text.h"
#include "core/utf8.h"
#include "platform/digest.h"

namespace modelfetch {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 1 << 20;

// SHA-256 and BLAKE3 fed the same bytes in the same pass.
class Digests {
  public:
    Digests() { restart(); }
    // Puts both hashes back to zero bytes, for when fetch_file drops a partial file. If no context
    // can be allocated, sha_ stays null and sha256_hex returns an empty string, which cannot match
    // a published checksum of 64 digits.
    void restart() {
        sha_.reset(EVP_MD_CTX_new());
        if (sha_) EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr);
        blake_ = platform::Blake3();
    }
    void update(std::string_view bytes) {
        if (sha_) EVP_DigestUpdate(sha_.get(), bytes.data(), bytes.size());
        blake_.update(bytes);
    }
    // Finishes the SHA-256 context, so it is called once, after the last update.
    std::string sha256_hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!sha_ || EVP_DigestFinal_ex(sha_.get(), out, &len) != 1) return {};
        return platform::to_hex({out, len});
    }
    std::string blake3_hex() const { return blake_.hex(); }

  private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> sha_;
    platform::Blake3 blake_;
};

std::string shown(const fs::path& p) { return core::path_text(p); }

// Removes the file at `p`, a model's file or its partial download, through the model's own
// folder held open: a link stands for itself, a folder at the name is left.
void remove_quietly(const fs::path& p) {
    if (auto folder = platform::OwnFolder::open(p.parent_path()); folder) (void)folder->remove_file(p.filename().string());
}

bool hex_equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && core::ascii_lower(a) == core::ascii_lower(b);
}

// write may accept less than it is given, so the view shrinks until it is empty: of 100 bytes with
// 60 taken, the next call offers 40. On false the caller reads errno at once.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string utc_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

// In the same folder as the finished file, so the closing rename stays within one folder. The
// clean-up takes the name from here too.
fs::path partial_path(const fs::path& models, std::string_view model_id, std::string_view file_name) {
    return models / std::string(model_id) / (std::string(file_name) + ".part");
}

FileResult fetch_file(const FetchInputs& in) {
    const fs::path part = partial_path(in.models, in.model_id, in.plan.file_name);
    const fs::path final_path = in.models / std::string(in.model_id) / in.plan.file_name;
    const uint64_t size = in.plan.size;
    // Pause is looked at only as pieces arrive, so a partial file that is already complete goes
    // straight on to the checks.
    if (in.cancel.load()) {
        remove_quietly(part);
        return Cancelled{};
    }
    // The model's folder, made when missing, no link followed below the models folder: every
    // write of this fetch goes through it.
    (void)platform::make_folders(in.models);  // the data home's models folder, when missing
    auto folder = platform::OwnFolder::open(in.models, std::string(in.model_id), /*make=*/true);
    if (!folder) return Failed{fmt::format("Could not create {}: {}", shown(part.parent_path()), folder.error())};
    const std::string part_name = part.filename().string();

    // From here on `begin` is the number of bytes both on disk and in the digests. It is the
    // offset asked of the hub and the figure a pause reports, so all three must change together.
    uint64_t begin = 0;
    {
        struct stat st{};
        if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)) begin = static_cast<uint64_t>(st.st_size);
    }
    if (begin > size) {
        remove_quietly(part);
        begin = 0;
    }
    Digests digests;
    // Hash state is not saved between runs, so the old bytes are read back through the digests;
    // the final checksum then covers the whole file.
    if (begin > 0) {
        const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return Failed{fmt::format("Could not read the partial file: {}", core::errno_text(errno))};
        std::vector<char> buf(kBlock);
        uint64_t read_total = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int err = errno;
                ::close(fd);
                return Failed{fmt::format("Could not read the partial file: {}", core::errno_text(err))};
            }
            if (n == 0) break;
            digests.update(std::string_view(buf.data(), static_cast<size_t>(n)));
            read_total += static_cast<uint64_t>(n);
        }
        ::close(fd);
        // The count of bytes hashed replaces the size lstat gave, in case the file changed between
        // the two.
        begin = read_total;
    }

    auto last = std::chrono::steady_clock::now();
    bool published_once = false;
    auto publish_throttled = [&] {
        const auto now = std::chrono::steady_clock::now();
        // The first call and the one that completes the file always get through. With 150 ms
        // between reports, calls at 0, 100 and 160 ms publish the first and the third.
        if (published_once && begin < size && in.publish_every.count() > 0 &&
            std::chrono::duration_cast<std::chrono::milliseconds>(now - last) <= in.publish_every)
            return;
        published_once = true;
        last = now;
        in.progress.file_bytes_done = begin;
        in.progress.bytes_done = in.bytes_before + begin;
        if (in.publish) in.publish(in.progress);
    };

    // A hub that answers a resume with another part of the file than the one asked for is
    // asked once more for the whole file: its bytes cannot be placed after the ones on disk.
    bool ask_whole = false;
    // Runs at most twice: the second pass needs ask_whole, which is set only when begin was above
    // zero, and begin is zero by then. A partial file that is already complete skips the loop.
    for (int asked = 0; begin < size && (asked == 0 || ask_whole); ++asked) {
        ask_whole = false;
        int fd = -1;
        std::optional<FileResult> stopped;
        std::optional<std::string> write_error;
        bool enough = false;
        auto on_head = [&](const hubtransport::FileHead& head) {
            // With 400 bytes on disk, a part starting at 400 is appended; a whole answer or a part
            // from 0 restarts the file within this response; a part starting at 300 leads to the
            // second request.
            if (begin > 0 && !(head.partial && head.first == begin)) {
                // Not the part asked for: the bytes on disk go, and the file starts over. The
                // whole file, or a part from its first byte, is taken as it comes; a part from
                // anywhere else is given up for a request of the whole file.
                remove_quietly(part);
                const bool from_start = !head.partial || head.first == 0;
                begin = 0;
                digests.restart();
                if (!from_start) {
                    ask_whole = true;
                    return false;
                }
            } else if (begin == 0 && head.partial && head.first != 0) {
                stopped = Failed{fmt::format("{} answered with a part of the file that does not begin at its first "
                                             "byte, so Orrerium cannot tell where its bytes belong. Nothing was fetched.",
                                             in.plan.url)};
                return false;
            }
            // A hub that states no total is let through here; the cap in on_piece and the size
            // check after the loop still hold it to the plan.
            if (head.total && *head.total != size) {
                remove_quietly(part);
                stopped = Failed{fmt::format("{} is {} bytes, but its publisher's own file listing said {}. Orrerium "
                                             "will not download a file it cannot price honestly, so nothing was fetched.",
                                             in.plan.url, *head.total, size)};
                return false;
            }
            // Chosen only now, because the checks above may have put begin back to zero: a resumed
            // file is appended to, a new start empties what is there.
            const int flags = O_WRONLY | O_CREAT | (begin > 0 ? O_APPEND : O_TRUNC);
            fd = folder->open_for_writing(part_name, flags, 0644);
            if (fd < 0) {
                stopped = Failed{fmt::format("Could not open {}: {}", shown(part), core::errno_text(errno))};
                return false;
            }
            publish_throttled();
            return true;
        };
        auto on_piece = [&](std::string_view piece) {
            if (in.cancel.load()) {
                stopped = Cancelled{};
                return false;
            }
            if (in.pause.load()) {
                stopped = Paused{begin};
                return false;
            }
            if (begin >= size) {
                enough = true;
                return false;
            }
            // Cuts the piece at the planned size: with 900 of 1000 bytes in, a piece of 300 gives
            // 100. begin therefore never passes size.
            const std::string_view take = piece.substr(0, static_cast<size_t>(std::min<uint64_t>(piece.size(), size - begin)));
            if (!write_all(fd, take)) {
                write_error = core::errno_text(errno);
                return false;
            }
            // Hashed and counted only once written in full. After a failed write the file may hold
            // more than begin says, which the next run settles by reading it back.
            digests.update(take);
            begin += take.size();
            publish_throttled();
            if (begin >= size) {
                // The planned bytes are in: the rest of the body is never read.
                enough = true;
                return false;
            }
            return true;
        };
        auto streamed = hubtransport::stream_file(in.client, in.plan.url, begin, on_head, on_piece);
        // Forced to disk before it can take the file's name and be recorded in the index, which
        // is: a power cut must not leave an index vouching for bytes that never reached the disk.
        if (fd >= 0 && ::fsync(fd) != 0 && !write_error) write_error = core::errno_text(errno);
        if (fd >= 0) ::close(fd);
        // The callbacks' own reasons come before the stream's result, since a transport error
        // could hide why they ended it. A pause leaves the partial file for the next run.
        if (stopped) {
            if (std::holds_alternative<Cancelled>(*stopped)) remove_quietly(part);
            return *stopped;
        }
        if (write_error) return Failed{fmt::format("Could not write {}: {}", shown(part), *write_error)};
        if (ask_whole) continue;
        if (!streamed) {
            const auto& f = streamed.error();
            if (f.part_way)
                return Failed{fmt::format("The download stopped part-way through ({}). {} of {} bytes are saved; "
                                          "starting it again continues from there rather than beginning over.",
                                          f.sentence, begin, size)};
            return Failed{fmt::format("{} could not be read: {}", in.plan.url, f.sentence)};
        }
        (void)enough;
    }

    if (begin != size) {
        remove_quietly(part);
        return Failed{fmt::format("{} arrived as {} bytes but should be {}. It is incomplete, and nothing was installed.",
                                  in.plan.file_name, begin, size)};
    }
    Done done{size, digests.sha256_hex(), digests.blake3_hex()};
    // Without a published checksum the size alone decides, and record_for stores the digest
    // computed here. On a mismatch the partial file has to go: kept at full length, it would skip
    // the download next time and fail here again.
    if (in.plan.sha256 && !hex_equal_ignoring_case(*in.plan.sha256, done.sha256)) {
        remove_quietly(part);
        return Failed{fmt::format("{} does not match the checksum its publisher published. Expected {}, got {}. Nothing "
                                  "was installed, and the partial file was deleted.",
                                  in.plan.file_name, *in.plan.sha256, done.sha256)};
    }
    if (auto placed = folder->rename_replacing(part_name, in.plan.file_name); !placed) {
        remove_quietly(part);
        return Failed{fmt::format("Could not put {} into place: {}", shown(final_path), placed.error())};
    }
    return done;
}

// Size and both hashes come from what was received, not from the plan, so the record describes the
// file on disk.
aicatalog::InstalledFile record_for(const aicatalog::CatalogModel& model, const aicatalog::CatalogModelFile& file,
                                    const installplan::FilePlan& plan, const Done& done) {
    aicatalog::InstalledFile r;
    r.model_id = std::string(model.id);
    r.file_name = std::string(file.file_name);
    r.bytes = done.bytes;
    r.sha256 = done.sha256;
    r.blake3 = done.blake3;
    r.hash_source = file.hash_source;
    r.source_url = plan.url;
    r.revision = std::string(model.revision);
    r.installed_utc = utc_now();
    return r;
}

void put_record(aicatalog::InstalledIndex& index, aicatalog::InstalledFile record) {
    // Dropping the old record first keeps one per model and file when a file is fetched again.
    std::erase_if(index.files, [&](const aicatalog::InstalledFile& f) {
        return f.model_id == record.model_id && f.file_name == record.file_name;
    });
    index.files.push_back(std::move(record));
}

void remove_run_files(const fs::path& models, const aicatalog::CatalogModel& model,
                      std::span<const std::string> run_files) {
    for (const auto& name : run_files) {
        remove_quietly(models / std::string(model.id) / name);
        remove_quietly(partial_path(models, model.id, name));
    }
    // Under the index's lock, so a choice made meanwhile on the command thread stays.
    (void)aicatalog::update_installed_index(models, [&](aicatalog::InstalledIndex& index) {
        for (const auto& name : run_files)
            std::erase_if(index.files, [&](const aicatalog::InstalledFile& f) {
                return f.model_id == model.id && f.file_name == name;
            });
        return true;
    });
}

}  // namespace modelfetch
