// The phrase tokenizer of the search models: CLIP's byte-level byte-pair encoder with its
// lower-casing word split, driven by the vocabulary file `tokenizer.json` that comes with the
// model. It turns a typed phrase into the fixed-length row of token ids and attention mask the
// phrase model takes.
//
// A tokenizer is immutable once loaded; any number of threads may encode through one at once.
// Encoding touches no file and never fails: unknown symbols are dropped and a long phrase is cut.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.h"

namespace semsearch {

struct MergeKey {
    std::string left, right;
    bool operator==(const MergeKey&) const = default;
};
struct MergeKeyHash {
    std::size_t operator()(const MergeKey& k) const noexcept;
};

struct PhraseTokenizer {
    // The character (as UTF-8) that stands for each byte value in the vocabulary.
    std::array<std::string, 256> byte_chars;
    std::unordered_map<std::string, int64_t> vocab;
    // A lower rank is merged first.
    std::unordered_map<MergeKey, uint32_t, MergeKeyHash> merge_ranks;
    int64_t start_id = 0;
    int64_t end_id = 0;
};

// The published byte-to-character table of byte-level BPE: bytes 33–126, 161–172 and 174–255
// stand for the character of the same code; the other 68, in increasing order, for 256, 257, …
std::array<std::string, 256> byte_characters();

// Loads `tokenizer.json` (the JSON layout of the Hugging Face tokenizers library), or the
// sentence that says why it cannot be used.
Result<PhraseTokenizer> load_tokenizer(const std::filesystem::path& path);
// The same from the file's text; `path` only names it in sentences.
Result<PhraseTokenizer> parse_tokenizer(std::string_view text, const std::filesystem::path& path);

struct TokenRow {
    std::vector<int64_t> ids;   // exactly context_length long
    std::vector<int64_t> mask;  // 1 for the start id, the phrase's ids and the end id; 0 for padding
    bool operator==(const TokenRow&) const = default;
};

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_white_space(std::string_view text);

// The words a phrase splits into, after trimming and lower-casing: runs of letters, single
// digits, the contractions 's 't 're 've 'm 'll 'd, and runs of anything else; white space
// separates.
std::vector<std::string> phrase_words(std::string_view phrase);

// The start id, the ids of the phrase's symbols while at most context_length − 2 of them fit,
// the end id, and end ids as padding up to context_length.
TokenRow tokenize_phrase(const PhraseTokenizer& tokenizer, std::string_view phrase, uint32_t context_length);

}  // namespace semsearch
