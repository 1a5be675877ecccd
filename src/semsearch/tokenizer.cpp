#include "semsearch/tokenizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <queue>

#include <fmt/format.h>

#include "core/json.h"

namespace semsearch {

namespace fs = std::filesystem;

namespace {

// Gives an empty string for a value that UTF-8 cannot encode, such as a surrogate; four bytes are
// enough for any code point.
std::string utf8_of(UChar32 c) {
    char buf[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, 4, c, error);
    return std::string(buf, static_cast<std::size_t>(error ? 0 : n));
}

// Reads a plain file whole; a pipe or a device is refused rather than waited on.
Result<std::string> read_vocabulary_file(const fs::path& path) {
    // O_NONBLOCK lets the open of a pipe without a writer return at once, so that the file type
    // can be checked below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(std::string(std::strerror(errno)));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // When fstat itself fails, st is still all zero, so the answer is EINVAL.
        const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return fail(std::string(std::strerror(e)));
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close may overwrite it.
            const int e = errno;
            ::close(fd);
            return fail(std::string(std::strerror(e)));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string lower_case(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
    if (U_FAILURE(status)) return std::string(text);
    std::string out(text.size() * 3 + 4, '\0');
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
    // On overflow ICU returns the length it needs, and the second call gets exactly that much. The
    // status has to be reset before it, because ICU functions do nothing when handed a failed
    // status. The missing room for a terminator is only a warning, which U_FAILURE does not count.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), '\0');
        status = U_ZERO_ERROR;
        n = ucasemap_utf8ToLower(map.get(), out.data(), n, text.data(), static_cast<int32_t>(text.size()), &status);
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

enum class CharClass { Space, Letter, Number, Other };

CharClass class_of(UChar32 c) {
    if (c < 0) return CharClass::Other;  // a byte that is not UTF-8 travels as itself
    // White space is tested first and letters before numbers, so a character that is both
    // alphabetic and a letter number, such as a Roman numeral sign, counts as a letter.
    if (u_isUWhiteSpace(c)) return CharClass::Space;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return CharClass::Letter;
    const int8_t type = u_charType(c);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) return CharClass::Number;
    return CharClass::Other;
}

}  // namespace

// Moves inward one code point at a time from both ends and stops at the first that is not white
// space or not valid UTF-8. The backward walk is bounded by start, so text of white space alone
// gives an empty view. The result points into the caller's text and must not outlive it.
std::string_view trim_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < n) {
        int32_t at = start;
        UChar32 c;
        U8_NEXT(s, at, n, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = at;
    }
    int32_t end = n;
    while (end > start) {
        int32_t at = end;
        UChar32 c;
        U8_PREV(s, start, at, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = at;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

namespace {

// The length of the contraction starting at `at` (an apostrophe), or 0.
std::size_t contraction_at(std::string_view text, std::size_t at) {
    if (text[at] != '\'') return 0;
    const std::string_view rest = text.substr(at + 1);
    for (std::string_view two : {"re", "ve", "ll"})
        if (rest.starts_with(two)) return 3;
    if (!rest.empty() && (rest[0] == 'd' || rest[0] == 'm' || rest[0] == 's' || rest[0] == 't')) return 2;
    return 0;
}

// Byte-pair merging of one word's symbols: the neighbouring pair of lowest rank, the leftmost
// of equal ones, merged until none has a rank. A heap of candidate pairs keeps a long word
// from costing the square of its length; a pair whose sides changed since it was queued is
// passed over when it comes up.
std::vector<std::string> merge_symbols(const PhraseTokenizer& t, std::vector<std::string> symbols) {
    const std::size_t n = symbols.size();
    if (n < 2 || t.merge_ranks.empty()) return symbols;
    // The symbols form a linked list over fixed positions, with n standing for no neighbour at
    // either end. A merge keeps the left position and retires the right one, so nothing is
    // shifted.
    std::vector<std::size_t> prev(n), next(n);
    std::vector<uint32_t> version(n, 0);
    std::vector<bool> alive(n, true);
    for (std::size_t i = 0; i < n; ++i) {
        prev[i] = i == 0 ? n : i - 1;
        next[i] = i + 1;  // n marks the end
    }
    struct Candidate {
        uint32_t rank;
        std::size_t left, right;
        uint32_t left_version, right_version;
        // Reversed for the priority queue, which would otherwise put the largest on top: the
        // lowest rank comes first, then the leftmost position.
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    MergeKey probe;
    auto offer = [&](std::size_t l, std::size_t r) {
        if (l >= n || r >= n) return;
        probe.left = symbols[l];
        probe.right = symbols[r];
        const auto it = t.merge_ranks.find(probe);
        if (it != t.merge_ranks.end()) queue.push({it->second, l, r, version[l], version[r]});
    };
    for (std::size_t i = 0; i + 1 < n; ++i) offer(i, i + 1);
    while (!queue.empty()) {
        const Candidate c = queue.top();
        queue.pop();
        // A queued pair is valid only if both sides are alive, still adjacent and unchanged since
        // it was offered. A change of text raises the version, so a pair queued for the old text
        // is dropped here.
        if (!alive[c.left] || !alive[c.right] || next[c.left] != c.right || version[c.left] != c.left_version ||
            version[c.right] != c.right_version)
            continue;
        symbols[c.left] += symbols[c.right];
        symbols[c.right].clear();
        alive[c.right] = false;
        ++version[c.left];
        next[c.left] = next[c.right];
        if (next[c.right] < n) prev[next[c.right]] = c.left;
        // Only the two pairs touching the merged symbol are new. With l+o at rank 0 and lo+w</w>
        // at rank 1, the symbols l, o, w</w> first become lo, w</w>; the pair offered here then
        // gives low</w>.
        if (prev[c.left] < n) offer(prev[c.left], c.left);
        offer(c.left, next[c.left]);
    }
    std::vector<std::string> out;
    // Position 0 has no left neighbour, so it is never merged away and the walk can start there.
    for (std::size_t i = 0; i < n; i = next[i]) out.push_back(std::move(symbols[i]));
    return out;
}

}  // namespace

std::size_t MergeKeyHash::operator()(const MergeKey& k) const noexcept {
    const std::size_t a = std::hash<std::string>{}(k.left), b = std::hash<std::string>{}(k.right);
    // The mix depends on the order of the sides, since a plain exclusive or would give a pair and
    // its reverse the same hash.
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

std::array<std::string, 256> byte_characters() {
    std::array<std::string, 256> table;
    UChar32 next_spare = 256;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        // Spare characters are handed out in byte order: byte 0 gets 256, the space (32) gets 288,
        // byte 127 gets 289 and byte 173, the last, gets 323.
        table[static_cast<std::size_t>(b)] = utf8_of(printable ? b : next_spare++);
    }
    return table;
}

Result<PhraseTokenizer> parse_tokenizer(std::string_view text, const fs::path& path) {
    core::Json root;
    try {
        root = core::Json::parse(text);
    } catch (const core::Json::exception& e) {
        return fail(fmt::format("{} is not readable as a vocabulary: {}", path.string(),
                                core::strip_json_exception_prefix(e.what())));
    }
    // Each key is tested before it is read, so JSON of another shape ends in a sentence.
    if (!root.is_object() || !root.contains("model")) return fail(std::string("this vocabulary file has no model in it"));
    const core::Json& model = root["model"];
    if (!model.is_object() || !model.contains("vocab") || !model["vocab"].is_object())
        return fail(std::string("this vocabulary file lists no words"));
    if (!model.contains("merges") || !model["merges"].is_array())
        return fail(std::string("this vocabulary file lists no merge rules"));

    PhraseTokenizer t;
    t.byte_chars = byte_characters();
    for (const auto& [word, id] : model["vocab"].items()) {
        if (id.is_number_unsigned()) {
            const auto u = id.get<uint64_t>();
            // An id above the signed 64-bit range is left out, as is one that is not an integer;
            // its word then counts as unknown.
            if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) t.vocab[word] = static_cast<int64_t>(u);
        } else if (id.is_number_integer()) {
            t.vocab[word] = id.get<int64_t>();
        }
    }
    uint32_t rank = 0;
    for (const auto& rule : model["merges"]) {
        // The rank is the rule's position in the list and advances for skipped rules too, so an
        // unusable entry does not shift the ranks after it.
        const uint32_t this_rank = rank++;
        MergeKey key;
        if (rule.is_string()) {
            const std::string& s = rule.get_ref<const std::string&>();
            const auto space = s.find(' ');
            if (space == std::string::npos) continue;
            key = {s.substr(0, space), s.substr(space + 1)};
        } else if (rule.is_array() && rule.size() >= 2 && rule[0].is_string() && rule[1].is_string()) {
            key = {rule[0].get<std::string>(), rule[1].get<std::string>()};
        } else {
            continue;
        }
        t.merge_ranks.emplace(std::move(key), this_rank);  // the first rank of a repeated pair stays
    }
    if (t.merge_ranks.empty())
        return fail(fmt::format(
            "{} contains no usable merge rules, so it cannot turn a phrase into the numbers this model expects.",
            path.string()));
    const auto start = t.vocab.find("<|startoftext|>");
    if (start == t.vocab.end()) return fail(std::string("this vocabulary is missing CLIP's start marker"));
    const auto end = t.vocab.find("<|endoftext|>");
    if (end == t.vocab.end()) return fail(std::string("this vocabulary is missing CLIP's end marker"));
    t.start_id = start->second;
    t.end_id = end->second;
    return t;
}

Result<PhraseTokenizer> load_tokenizer(const fs::path& path) {
    auto text = read_vocabulary_file(path);
    if (!text) return fail(fmt::format("Could not read {}: {}", path.string(), text.error()));
    return parse_tokenizer(*text, path);
}

// Splits from left to right; "Dog's 42" gives dog, 's, 4 and 2.
std::vector<std::string> phrase_words(std::string_view phrase) {
    const std::string text = lower_case(trim_white_space(phrase));
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    std::vector<std::string> words;
    int32_t at = 0;
    while (at < n) {
        int32_t after = at;
        UChar32 c;
        U8_NEXT(s, after, n, c);
        const CharClass kind = class_of(c);
        if (kind == CharClass::Space) {
            at = after;
            continue;
        }
        // Tested before the run below, which would otherwise take the apostrophe as the start of a
        // run of other characters. It applies only where a word starts: in "!'s" the run takes
        // both signs, leaving !' and s.
        if (const std::size_t len = contraction_at(text, static_cast<std::size_t>(at)); len > 0) {
            words.push_back(text.substr(static_cast<std::size_t>(at), len));
            at += static_cast<int32_t>(len);
            continue;
        }
        int32_t end = after;
        if (kind != CharClass::Number) {
            // Letters run on while letters follow; anything else while neither white space,
            // a letter nor a number follows. A digit is a word by itself.
            while (end < n) {
                int32_t peek = end;
                UChar32 d;
                U8_NEXT(s, peek, n, d);
                if (class_of(d) != kind) break;
                end = peek;
            }
        }
        words.push_back(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(end - at)));
        at = end;
    }
    return words;
}

TokenRow tokenize_phrase(const PhraseTokenizer& t, std::string_view phrase, uint32_t context_length) {
    TokenRow row;
    row.ids.push_back(t.start_id);
    bool full = false;
    for (const std::string& word : phrase_words(phrase)) {
        std::vector<std::string> symbols;
        symbols.reserve(word.size());
        for (const char byte : word) symbols.push_back(t.byte_chars[static_cast<uint8_t>(byte)]);
        if (symbols.empty()) continue;
        // The marker joins the last symbol before merging, so that rules and vocabulary entries
        // for the end of a word can match; the same letters inside a word stay a different symbol.
        symbols.back() += "</w>";
        for (const std::string& symbol : merge_symbols(t, std::move(symbols))) {
            const auto it = t.vocab.find(symbol);
            if (it == t.vocab.end()) continue;
            // One position is kept back for the end id. With a context of 5, three symbols fit:
            // when the fourth comes, the row holds 4 ids and 4 + 1 reaches 5. Unknown symbols were
            // skipped above and use up no position.
            if (row.ids.size() + 1 >= context_length) {
                full = true;
                break;
            }
            row.ids.push_back(it->second);
        }
        // Ends the whole phrase, so that no later word slips in after a cut.
        if (full) break;
    }
    row.ids.push_back(t.end_id);
    // The mask is filled before padding, because padding repeats the end id and only the mask
    // tells them apart. Two symbols in a context of 5 give start, a, b, end, end with mask 1, 1,
    // 1, 1, 0.
    row.mask.assign(row.ids.size(), 1);
    // Only a context shorter than two positions (no search model has one) cuts the markers.
    row.ids.resize(context_length, t.end_id);
    row.mask.resize(context_length, 0);
    return row;
}

}  // namespace semsearch
