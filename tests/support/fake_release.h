// A release of the program made at test time: a gzip tar archive holding a stand-in
// `orrerium` (a small shell script), and minisign signatures of it made in process with a
// throwaway libsodium key (the same text format Debian's `minisign` writes and reads).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct ArchiveMember {
    std::string name;
    std::string body;
    int mode = 0644;
    char kind = 'f';  // 'f' file, 'd' folder, 'l' symbolic link (body: its target)
};

inline std::string tar_gz(const std::vector<ArchiveMember>& members) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_perm(e, m.mode);
        if (m.kind == 'd') {
            archive_entry_set_filetype(e, AE_IFDIR);
        } else if (m.kind == 'l') {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.body.c_str());
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(m.body.size()));
        }
        archive_write_header(a, e);
        if (m.kind == 'f') archive_write_data(a, m.body.data(), m.body.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// A release archive of `version`: the program (a script that writes its version and
// arguments into $ORRERIUM_TEST_MARK when set) and a note.
inline std::string release_archive(const std::string& version) {
    const std::string script = "#!/bin/sh\n[ -n \"$ORRERIUM_TEST_MARK\" ] && echo \"" + version +
                               " $*\" > \"$ORRERIUM_TEST_MARK\"\nexit 0\n";
    return tar_gz({{"orrerium", script, 0755}, {"share", "", 0755, 'd'}, {"share/NOTES.txt", "Orrerium " + version + "\n"}});
}

inline std::string b64(const unsigned char* data, size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A minisign key made with libsodium for one test run.
class SodiumSigner {
  public:
    SodiumSigner() {
        // A key made before libsodium is ready would be no key at all.
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
        crypto_sign_keypair(public_.data(), secret_.data());
        randombytes_buf(key_id_.data(), key_id_.size());
    }
    // The 56 base64 characters of the public key, as a minisign .pub file's second line.
    std::string public_key() const {
        std::array<unsigned char, 42> raw{};
        raw[0] = 'E';
        raw[1] = 'd';
        std::copy(key_id_.begin(), key_id_.end(), raw.begin() + 2);
        std::copy(public_.begin(), public_.end(), raw.begin() + 10);
        return b64(raw.data(), raw.size());
    }
    std::string public_key_file() const { return "untrusted comment: minisign public key\n" + public_key() + "\n"; }
    // The .minisig text of `bytes` (pre-hashed with BLAKE2b-512) with `trusted` as its trusted comment.
    std::string sign(const std::string& bytes, const std::string& trusted) const {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                           nullptr, 0);
        std::array<unsigned char, 74> sig{};
        sig[0] = 'E';
        sig[1] = 'D';
        std::copy(key_id_.begin(), key_id_.end(), sig.begin() + 2);
        crypto_sign_detached(sig.data() + 10, nullptr, digest.data(), digest.size(), secret_.data());
        std::string global_input(reinterpret_cast<const char*>(sig.data() + 10), 64);
        global_input += trusted;
        std::array<unsigned char, 64> global{};
        crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                             global_input.size(), secret_.data());
        return "untrusted comment: signature from a throwaway test key\n" + b64(sig.data(), sig.size()) +
               "\ntrusted comment: " + trusted + "\n" + b64(global.data(), global.size()) + "\n";
    }
    // The trusted comment a release of `version` is signed with.
    static std::string release_comment(const std::string& version) {
        return "timestamp:1766100000\tversion:" + version + "\tplatform:linux-x86_64";
    }

  private:
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
    std::array<unsigned char, 8> key_id_{};
};

}  // namespace testing_support
