#include "catbackup/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/strict_json.h"
#include "core/text.h"
#include "core/utf8.h"

namespace catbackup {

namespace {

std::string cant_read_backup(std::string_view reason) {
    return fmt::format("This backup can't be read \u2014 it may have been edited, or the file may be damaged ({}).",
                       reason);
}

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

class FileHandle {
  public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string too_large_cause() {
    return fmt::format("it is larger than {} MiB, more than any decisions backup holds", kMaxBackupBytes >> 20);
}

}  // namespace

Result<std::string> canonical_body_json(const Body& body) {
    try {
        return strict_json::dump_compact(write_value(body));
    } catch (const std::exception& e) {
        return fail(fmt::format("Couldn't prepare the backup for writing: {}", e.what()));
    }
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

std::string newer_format_error(uint32_t version) {
    return fmt::format(
        "This backup was written by a newer Orrerium (format v{}; this build understands up to v{}). Nothing has "
        "been changed. Update Orrerium, then open it again.",
        version, kBackupFormatVersion);
}

std::string envelope_file_text(const Body& body, const std::string& checksum) {
    core::Json envelope = core::Json::object();
    envelope["checksum"] = checksum;
    envelope["body"] = write_value(body);
    return strict_json::dump_pretty(envelope);
}

Result<Body> parse_backup(std::string_view text) {
    auto doc = strict_json::parse(text, backup_parse_options());
    if (!doc) return fail(cant_read_backup(doc.error()));
    auto envelope = strict_json::read_whole<Envelope>(strict_json::Cursor(*doc), strict_json::Missing::Name,
                                                      strict_json::Arrays::AsRecord);
    if (!envelope) return fail(cant_read_backup(envelope.error()));
    *doc = strict_json::Document{};  // the records hold everything now; the tree can go before the canonical text
    Body& body = envelope->body;

    auto canonical = canonical_body_json(body);
    if (!canonical) return fail(std::move(canonical.error()));
    const std::string computed = sha256_hex(*canonical);
    if (!same_checksum(envelope->checksum, computed)) {
        const std::string recorded = core::trimmed(envelope->checksum);
        return fail(
            fmt::format("This backup doesn't match its own checksum, so it has been changed or damaged since "
                        "it was written. Nothing was restored. (recorded {}, computed {})",
                        recorded.empty() ? std::string("nothing") : recorded, computed));
    }
    if (body.kind != kBackupKind) {
        const std::string kind = core::trimmed(body.kind);
        return fail(
            fmt::format("That isn't a Orrerium backup \u2014 it says it is \u201c{}\u201d. Nothing was restored.",
                        kind.empty() ? std::string("(nothing)") : kind));
    }
    if (body.format_version > kBackupFormatVersion) return fail(newer_format_error(body.format_version));
    if (body.encryption != kNoEncryption)
        return fail(
            fmt::format("This backup is protected with \u201c{}\u201d, which this build of Orrerium cannot open. "
                        "Nothing was restored.",
                        core::trimmed(body.encryption)));
    return std::move(body);
}

Result<std::string> read_backup_file(const std::string& path) {
    auto refuse = [&](std::string_view cause) { return fail(fmt::format("Couldn't read {}: {}", path, cause)); };
    // Not blocking: a named pipe or a terminal picked by mistake must not hold the command.
    FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return refuse(core::errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refuse(core::errno_text(errno));
    if (S_ISDIR(st.st_mode)) return refuse(core::errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return refuse("it is not a file");
    if (static_cast<uint64_t>(st.st_size) > kMaxBackupBytes) return refuse(too_large_cause());
    std::string text;
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
        if (got == text.size()) {
            // The file may have grown since it was measured: read on, within the bound.
            if (text.size() > kMaxBackupBytes) return refuse(too_large_cause());
            text.resize(std::min<std::size_t>(text.size() + (1u << 16), kMaxBackupBytes + 1));
        }
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return refuse(core::errno_text(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (text.size() > kMaxBackupBytes) return refuse(too_large_cause());
    if (!core::utf8_valid(text)) return refuse("stream did not contain valid UTF-8");
    return text;
}

}  // namespace catbackup
