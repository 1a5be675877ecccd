/*
 * Streams JSON and raw bytes in both directions without needing a whole file in memory. On the way
 * out, JsonWriter builds text in a buffer, while FileOutput and Sha256Output take bytes and write
 * or hash them. On the way in, Input hands out bytes one piece at a time, after checking their
 * UTF-8 and, when asked, that the file is still the same one, and Reader turns them into tokens
 * and values. Input reports end of data as -1 and failure as -2, and Reader keeps the two apart in
 * its errors. Output errors stick in FileOutput, so its user has to call flush() last and look at
 * the result.
 */
#include "catbackup/stream.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace catbackup {

namespace {

// 1,048,576 bytes: the fill level at which FileOutput writes out its buffer, and the amount
// Input::load asks for at a time.
constexpr std::size_t kPiece = 1u << 20;

}  // namespace

// ---- outputs

Sha256Output::Sha256Output() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
Sha256Output::~Sha256Output() { EVP_MD_CTX_free(ctx_); }
void Sha256Output::write(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
// Finalises the digest context, so call it once, after the last write(). A SHA-256 digest has 32
// bytes, which gives 64 lowercase hex digits.
std::string Sha256Output::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

void FileOutput::write(std::string_view bytes) {
    // After a failure further bytes are dropped, because writing them would leave a gap in the
    // file. write() returns nothing, so the caller learns of the error from flush().
    if (error_) return;
    buffer_.append(bytes);
    if (buffer_.size() >= kPiece) (void)flush();
}

// Keeps writing until the buffer is empty or an error occurs, since ::write may accept only part
// of what it is given. With an error already recorded it writes nothing and returns that error
// again.
Status FileOutput::flush() {
    std::size_t done = 0;
    while (!error_ && done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // errno is saved at once, before another call can overwrite it. A write that accepts 0
        // bytes counts as EIO, otherwise the loop could spin forever without progress.
        if (n < 0) error_ = errno;
        else if (n == 0) error_ = EIO;
        else done += static_cast<std::size_t>(n);
    }
    // Counts only bytes the system accepted, so written_ stays right when a flush fails halfway.
    written_ += done;
    buffer_.erase(0, done);
    if (error_) {
        buffer_.clear();
        return fail(core::errno_text(error_));
    }
    return {};
}

// ---- the writer

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes that need no escape are left to accumulate and copied as one run when an escape or
        // the end comes. Bytes from 0x80 up pass through unchanged and unchecked, so the output is
        // valid UTF-8 only if the text was.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0x0F]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void JsonWriter::newline(std::size_t depth) {
    buffer_.push_back('\n');
    buffer_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
    // A value that follows its key stays on the key's line: key() has already called
    // before_value() for the pair, and the flag is used up here.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) buffer_.push_back(',');
    level.empty = false;
    if (pretty_) newline(levels_.size());
}

void JsonWriter::begin_object() {
    before_value();
    buffer_.push_back('{');
    // The level starts out empty, so the first key gets no comma, and an object closed without
    // keys is written as {} even in pretty mode.
    levels_.push_back(Level{true});
}

void JsonWriter::begin_array() {
    before_value();
    buffer_.push_back('[');
    levels_.push_back(Level{false});
}

void JsonWriter::end_object() {
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    // The level is popped first, so the closing brace is indented like the line that opened the
    // object, one step less than its keys.
    if (pretty_ && !empty) newline(levels_.size());
    buffer_.push_back('}');
    spill();
}

void JsonWriter::end_array() {
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    if (pretty_ && !empty) newline(levels_.size());
    buffer_.push_back(']');
    spill();
}

void JsonWriter::key(std::string_view k) {
    before_value();
    append_json_string(buffer_, k);
    buffer_.append(pretty_ ? ": " : ":");
    after_key_ = true;
}

void JsonWriter::string(std::string_view v) {
    before_value();
    append_json_string(buffer_, v);
    spill();
}

void JsonWriter::integer(int64_t v) {
    before_value();
    char text[24];
    // The longest 64-bit values, signed or unsigned, take 20 characters, so 24 are enough and ec
    // needs no look.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    buffer_.append(text, static_cast<std::size_t>(end - text));
}

void JsonWriter::unsigned_integer(uint64_t v) {
    before_value();
    char text[24];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    buffer_.append(text, static_cast<std::size_t>(end - text));
}

void JsonWriter::boolean(bool v) {
    before_value();
    buffer_.append(v ? "true" : "false");
}

void JsonWriter::null() {
    before_value();
    buffer_.append("null");
}

// ---- the input

bool FileIdentity::operator==(const FileIdentity& o) const {
    // ctime is compared as well as mtime because a program can set mtime back after a rewrite,
    // while doing so updates ctime.
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Keeps pointers into the caller's text and makes no copy, so the text has to outlive the Input.
// The whole text is checked up front, and a character left unfinished at its end counts as invalid
// too.
Input Input::of_text(std::string_view text) {
    Input in;
    in.text_ = text.data();
    in.base_ = in.p_ = text.data();
    in.end_p_ = text.data() + text.size();
    if (!in.check_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size()) || in.utf8_need_ != 0) {
        in.failure_ = "stream did not contain valid UTF-8";
        in.end_p_ = in.p_;  // nothing is handed out of it
    }
    return in;
}

// Reads nothing yet: the first load happens when a byte is asked for. With watched set, each load
// compares the open file with that identity. The descriptor is only stored here, and load() uses
// it for as long as the Input is read.
Input Input::of_file(int fd, std::optional<FileIdentity> watched) {
    Input in;
    in.fd_ = fd;
    in.watched_ = watched;
    return in;
}

// A decoder that carries an unfinished character from one piece into the next: no stray or
// missing continuation bytes, no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool Input::check_utf8(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (utf8_need_ == 0) {
            if (c < 0x80) {
                // Runs of ASCII, eight bytes at a time; the loop's step then takes the first
                // byte not looked at yet.
                const std::size_t start = i;
                while (i + 8 <= n) {
                    uint64_t word;
                    std::memcpy(&word, p + i, 8);
                    if (word & 0x8080808080808080ull) break;
                    i += 8;
                }
                // i now stands on the first byte not looked at, so it steps back one to cancel the
                // loop's own ++i. If no block of eight was plain ASCII, i has not moved and the
                // ++i passes over the single byte c.
                if (i != start) --i;
                continue;
            }
            // The lead byte sets how many continuation bytes must follow. 0xC0 and 0xC1 could only
            // start overlong forms, and 0xF5 and above would go beyond U+10FFFF, so both fall
            // through to the refusal.
            if (c >= 0xC2 && c <= 0xDF) utf8_need_ = 1;
            else if (c >= 0xE0 && c <= 0xEF) utf8_need_ = 2;
            else if (c >= 0xF0 && c <= 0xF4) utf8_need_ = 3;
            else return false;
            utf8_first_ = c;
            continue;
        }
        if ((c & 0xC0) != 0x80) return false;
        // The second byte of a sequence bounds what the first allows.
        if (utf8_first_ != 0) {
            // 0xE0 and 0xF0 with a low second byte would be overlong, 0xED above 0x9F would be a
            // surrogate, and 0xF4 above 0x8F would pass U+10FFFF. For example, ED A0 80 would
            // spell U+D800 and is refused at A0.
            if ((utf8_first_ == 0xE0 && c < 0xA0) || (utf8_first_ == 0xED && c > 0x9F) ||
                (utf8_first_ == 0xF0 && c < 0x90) || (utf8_first_ == 0xF4 && c > 0x8F))
                return false;
            utf8_first_ = 0;
        }
        --utf8_need_;
    }
    return true;
}

// Fills the buffer from the current offset. False means either failure, with failure_ set, or
// simply no more bytes, with failure_ empty; peek_slow tells the two apart.
bool Input::load() {
    const uint64_t at = offset();
    buffer_.resize(kPiece);
    std::size_t got = 0;
    // A short pread does not prove the end of the file, so reading goes on until the piece is full
    // or pread returns 0. The test for got < kPiece further down relies on this.
    while (got < kPiece) {
        const ssize_t n = ::pread(fd_, buffer_.data() + got, kPiece - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure_ = core::errno_text(errno);
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buffer_.resize(got);
    buffer_at_ = at;
    base_ = p_ = end_p_ = buffer_.data();  // nothing is handed out until the piece is checked
    // Compared after the read, so a change that came before or during it is noticed before any
    // byte of this piece is handed out.
    if (watched_) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !(identity_of(st) == *watched_)) {
            failure_ = "the file changed while Orrerium was reading it";
            return false;
        }
    }
    const uint64_t loaded_end = at + got;
    if (loaded_end > checked_to_) {
        // After a seek back, a piece can overlap bytes already checked. Feeding those to
        // check_utf8 again would upset the state it carries between pieces. With checked_to_ at
        // 2,097,152 and a load at 2,048,576, the first 48,576 bytes are skipped.
        const std::size_t from = static_cast<std::size_t>(checked_to_ - at);
        if (!check_utf8(reinterpret_cast<const unsigned char*>(buffer_.data()) + from, got - from)) {
            failure_ = "stream did not contain valid UTF-8";
            return false;
        }
        checked_to_ = loaded_end;
    }
    if (got < kPiece) {
        at_end_ = true;
        // The file ended inside a character. This can only be judged at the end, since in an
        // earlier piece the rest of the character may follow in the next one.
        if (utf8_need_ != 0) {
            failure_ = "stream did not contain valid UTF-8";
            return false;
        }
    }
    end_p_ = base_ + got;
    return got > 0;
}

int Input::peek_slow() {
    if (failure_) return -2;
    if (text_ || fd_ < 0) return -1;
    // Saves a further read once the end is known. After a seek back the offset lies below
    // checked_to_, so the earlier bytes are loaded again.
    if (at_end_ && offset() >= checked_to_) return -1;
    if (!load()) return failure_ ? -2 : -1;
    return static_cast<unsigned char>(*p_);
}

void Input::seek(const Mark& m) {
    now_ = m.now;
    if (text_) {
        p_ = base_ + m.offset;
        return;
    }
    // A mark inside the loaded piece costs only a pointer move. The upper bound is inclusive: a
    // mark just past the last byte is a valid position, from which the next look loads on.
    if (m.offset >= buffer_at_ && m.offset <= buffer_at_ + buffer_.size()) {
        p_ = base_ + (m.offset - buffer_at_);
        return;
    }
    // Outside what is loaded: the next look loads from there.
    buffer_.clear();
    buffer_at_ = m.offset;
    base_ = p_ = end_p_ = buffer_.data();
}

// ---- the reader

int Reader::peek_ws() {
    // Leaves the first other byte unread. End (-1) and failure (-2) also come back this way, so
    // callers have to test for them.
    for (;;) {
        const int c = in_.peek();
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
        in_.advance();
    }
}

// Returns a failure in every case, which lets callers take .error() directly. An Input failure
// goes first and is marked Fault::Input, so a read error is not reported as truncated JSON.
Status Reader::input_or_eof(std::string_view what) {
    if (in_.failure()) {
        fault_ = Fault::Input;
        return fail(*in_.failure());
    }
    return json_fault(here("EOF while parsing " + std::string(what)));
}

Status Reader::open_level() {
    if (depth_ >= max_depth_) {
        // The bracket is consumed only when the level is refused, so that the reported position
        // includes it. On success it is still there for the caller to read.
        in_.advance();
        return json_fault(here("recursion limit exceeded"));
    }
    ++depth_;
    return {};
}

// Looks at the first character of the next value without consuming it, so it can be called again
// before the token is read, as scalar() does after scalar_or_describe(). Only a character that can
// start no value is consumed, just ahead of the error. Literal is judged by its first letter;
// literal_token checks the rest.
Result<Reader::Kind> Reader::next_kind(std::string_view eof_what) {
    const int c = peek_ws();
    if (c == -2 || c == -1) return fail(input_or_eof(eof_what).error());
    switch (c) {
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        case '"': return Kind::String;
        case 't':
        case 'f':
        case 'n': return Kind::Literal;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
            in_.advance();
            return fail(json_fault(here("expected value")).error());
    }
}

Result<std::string> Reader::string_token() {
    in_.advance();  // the opening quote
    std::string out;
    // Reads four hex digits across piece boundaries if need be. An empty result covers a bad digit
    // as well as missing input, so the caller looks at failure() to tell them apart.
    auto hex4 = [&]() -> std::optional<uint32_t> {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const int c = in_.peek();
            if (c < 0) return std::nullopt;
            in_.advance();
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<uint32_t>(d);
        }
        return v;
    };
    // Appends a code point as UTF-8, in one to four bytes. U+00E9 becomes C3 A9: 0xC0 | 3, then
    // 0x80 | 0x29. Surrogates are refused or combined before this is called.
    auto put = [&](uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    };
    for (;;) {
        out.append(in_.take_plain());
        const int c = in_.peek();
        if (c == -2 || c == -1) return fail(input_or_eof("a string").error());
        in_.advance();
        if (c == '"') break;
        if (c < 0x20) return fail(json_fault(here("control character (\\u0000-\\u001F) found while parsing a string")).error());
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        const int e = in_.peek();
        if (e == -2 || e == -1) return fail(input_or_eof("a string").error());
        in_.advance();
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto cp = hex4();
                if (!cp) {
                    if (in_.failure()) return fail(input_or_eof("a string").error());
                    return fail(json_fault(here("invalid escape")).error());
                }
                if (*cp >= 0xDC00 && *cp <= 0xDFFF)
                    return fail(json_fault(here("lone trailing surrogate in hex escape")).error());
                if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                    if (in_.peek() != '\\') return fail(json_fault(here("lone leading surrogate in hex escape")).error());
                    in_.advance();
                    if (in_.peek() != 'u') return fail(json_fault(here("lone leading surrogate in hex escape")).error());
                    in_.advance();
                    auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF)
                        return fail(json_fault(here("lone leading surrogate in hex escape")).error());
                    *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                }
                put(*cp);
                break;
            }
            default: return fail(json_fault(here("invalid escape")).error());
        }
    }
    return out;
}

Result<core::Json> Reader::number_token() {
    // The number is collected in a string of its own because it may be split between two loaded
    // pieces, and from_chars needs it in one stretch.
    std::string text;
    auto digits = [&]() {
        std::size_t n = 0;
        for (int c = in_.peek(); c >= '0' && c <= '9'; c = in_.peek(), ++n) {
            text.push_back(static_cast<char>(c));
            in_.advance();
        }
        return n;
    };
    auto invalid = [&]() -> Result<core::Json> {
        if (in_.failure()) return fail(input_or_eof("a value").error());
        // Consumes the offending character, if there is one, so the reported position includes it.
        if (in_.peek() >= 0) in_.advance();
        return fail(json_fault(here("invalid number")).error());
    };
    bool integral = true;
    if (in_.peek() == '-') {
        text.push_back('-');
        in_.advance();
    }
    if (in_.peek() == '0') {
        text.push_back('0');
        in_.advance();
        const int c = in_.peek();
        // JSON allows no leading zeros: 0 and 0.5 pass, 01 is refused.
        if (c >= '0' && c <= '9') return invalid();
    } else if (digits() == 0) {
        return invalid();
    }
    if (in_.peek() == '.') {
        integral = false;
        text.push_back('.');
        in_.advance();
        if (digits() == 0) return invalid();
    }
    if (in_.peek() == 'e' || in_.peek() == 'E') {
        integral = false;
        text.push_back('e');
        in_.advance();
        if (in_.peek() == '+' || in_.peek() == '-') {
            text.push_back(static_cast<char>(in_.peek()));
            in_.advance();
        }
        if (digits() == 0) return invalid();
    }
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (integral) {
        // As the strict reader holds numbers: -0 is the floating-point negative zero, a value
        // beyond 64 bits a floating-point one.
        if (text == "-0") return core::Json(-0.0);
        // A negative integer is held as int64_t and any other as uint64_t, so 9223372036854775808
        // still stays exact. One that doesn't fit falls through to the double below:
        // 18446744073709551616 is one past the unsigned range.
        if (text.front() == '-') {
            int64_t v = 0;
            if (auto [p, ec] = std::from_chars(begin, end, v); ec == std::errc() && p == end) return core::Json(v);
        } else {
            uint64_t v = 0;
            if (auto [p, ec] = std::from_chars(begin, end, v); ec == std::errc() && p == end) return core::Json(v);
        }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(begin, end, d);
    if (ec == std::errc::result_out_of_range || !std::isfinite(d)) return fail(json_fault(here("number out of range")).error());
    return core::Json(d);
}

Result<core::Json> Reader::literal_token() {
    const int first = in_.peek();
    const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
    // Stops at the first wrong letter, so "trap" fails at its second a. What follows a complete
    // word is not looked at here: in "nullx" the x is left for whoever reads next.
    for (char expected : word) {
        const int c = in_.peek();
        if (c == -2 || c == -1) return fail(input_or_eof("a value").error());
        in_.advance();
        if (c != expected) return fail(json_fault(here("expected ident")).error());
    }
    if (first == 'n') return core::Json(nullptr);
    return core::Json(first == 't');
}

Result<core::Json> Reader::scalar() {
    auto kind = next_kind();
    if (!kind) return fail(std::move(kind.error()));
    Result<core::Json> value;
    switch (*kind) {
        case Kind::String: {
            auto text = string_token();
            if (!text) return fail(std::move(text.error()));
            value = core::Json(std::move(*text));
            break;
        }
        case Kind::Number: value = number_token(); break;
        case Kind::Literal: value = literal_token(); break;
        default: return fail(wrong_type("a scalar").error());
    }
    // end_ moves only after a scalar was read successfully.
    if (value) end_ = in_.now();
    return value;
}

// Reads a scalar as it is, but passes over an object or array and returns an empty one in its
// place. The caller can still tell the type without the contents being held in memory.
Result<core::Json> Reader::scalar_or_describe() {
    auto kind = next_kind();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind == Kind::Object || *kind == Kind::Array) {
        const bool object = *kind == Kind::Object;
        if (auto ok = skip(); !ok) return fail(std::move(ok.error()));
        return object ? core::Json::object() : core::Json::array();
    }
    return scalar();
}

// Also fails in every case. The value is read to its end first, so malformed JSON inside it is
// reported ahead of the type mismatch. An array where a string was expected gives "invalid type:
// sequence, expected a string". It calls scalar() only for non-containers, and scalar() calls it
// only for containers, so the two cannot loop.
Status Reader::wrong_type(std::string_view expected) {
    auto kind = next_kind();
    if (!kind) return fail(std::move(kind.error()));
    std::string what;
    if (*kind == Kind::Object || *kind == Kind::Array) {
        what = *kind == Kind::Object ? "map" : "sequence";
        if (auto ok = skip(); !ok) return ok;
    } else {
        auto value = scalar();
        if (!value) return fail(std::move(value.error()));
        what = core::describe_json_value(*value);
    }
    return json_fault(located(fmt::format("invalid type: {}, expected {}", what, expected)));
}

// Passes over one whole value, nested ones included, by calling itself for each member or element.
// Strings, numbers and literals inside still go through scalar(), so a syntax error in a skipped
// part is reported like any other.
Status Reader::skip() {
    auto kind = next_kind();
    if (!kind) return fail(std::move(kind.error()));
    switch (*kind) {
        case Kind::Object: return object([&](std::string&&, const strict_json::Position&) { return skip(); });
        case Kind::Array: return array([&](std::size_t) { return skip(); });
        default: {
            auto value = scalar();
            if (!value) return fail(std::move(value.error()));
            return {};
        }
    }
}

// Call after the top-level value: only whitespace may remain. A failure while reading that last
// stretch is returned as an error and not taken for the end.
Status Reader::finish() {
    const int c = peek_ws();
    if (c == -1) return {};
    if (c == -2) return input_or_eof("a value");
    in_.advance();
    return json_fault(here("trailing characters"));
}

}  // namespace catbackup
