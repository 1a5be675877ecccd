// The decisions backup's JSON as a stream: a writer that puts tokens out as they come (the
// file's indented layout or the checksum's compact one) and a reader that takes them from a
// file in pieces, so neither ever holds more of a backup than one record, whatever the size
// of the library it came from.
//
// The writer escapes strings as the canonical text wants them (only the quotation mark, the
// backslash and the control characters) and lays the indented form out two spaces a level,
// "[]" and "{}" for empty values, exactly as the whole-value dump does.
//
// The reader checks UTF-8 as it loads each piece, counts lines and columns as the strict
// reader does (the column of the last byte taken), bounds nesting, and can go back to a place
// it marked, so that members a file gives out of order are read when their turn comes. A
// piece that cannot be loaded, or a file that changes under it, is an input failure, told
// apart from a fault of the JSON. Nothing here keeps state between uses; one reader is used
// by one thread.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <openssl/evp.h>

#include "core/json.h"
#include "core/result.h"
#include "core/strict_json.h"

namespace catbackup {

// ---- writing

// Where the writer's bytes go. A failure is kept and every later write is dropped.
class Output {
  public:
    virtual ~Output() = default;
    virtual void write(std::string_view bytes) = 0;
    virtual bool failed() const { return false; }
};

class StringOutput final : public Output {
  public:
    void write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

// The SHA-256 of everything written.
class Sha256Output final : public Output {
  public:
    Sha256Output();
    ~Sha256Output() override;
    Sha256Output(const Sha256Output&) = delete;
    Sha256Output& operator=(const Sha256Output&) = delete;
    void write(std::string_view bytes) override;
    std::string hex();  // 64 lower-case hexadecimal characters; ends the digest

  private:
    EVP_MD_CTX* ctx_;
};

// An open file written from its start, a megabyte at a time; `offset()` counts every byte
// handed in, flushed or not.
class FileOutput final : public Output {
  public:
    explicit FileOutput(int fd) : fd_(fd) {}
    void write(std::string_view bytes) override;
    bool failed() const override { return error_ != 0; }
    Status flush();
    uint64_t offset() const { return written_ + buffer_.size(); }
    int error() const { return error_; }

  private:
    int fd_;
    std::string buffer_;
    uint64_t written_ = 0;
    int error_ = 0;
};

class JsonWriter {
  public:
    JsonWriter(Output& out, bool pretty) : out_(out), pretty_(pretty) {}
    ~JsonWriter() { flush(); }
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;
    // Hands what is gathered to the output (done by itself every 64 KiB and at the end).
    void flush() {
        if (!buffer_.empty()) out_.write(buffer_);
        buffer_.clear();
    }
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void string(std::string_view v);
    void integer(int64_t v);
    void unsigned_integer(uint64_t v);
    void boolean(bool v);
    void null();
    void optional_string(const std::optional<std::string>& v) { v ? string(*v) : null(); }
    void optional_integer(const std::optional<int64_t>& v) { v ? integer(*v) : null(); }
    void optional_boolean(const std::optional<bool>& v) { v ? boolean(*v) : null(); }
    Output& output() { return out_; }

  private:
    struct Level {
        bool object;
        bool empty = true;
    };
    void before_value();
    void newline(std::size_t depth);
    void spill() {
        if (buffer_.size() >= (1u << 16)) flush();
    }
    Output& out_;
    bool pretty_;
    std::string buffer_;
    bool after_key_ = false;
    std::vector<Level> levels_;
};

// A string as the canonical text writes it, quotes included.
void append_json_string(std::string& out, std::string_view text);

// ---- reading

struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const FileIdentity& o) const;
};
FileIdentity identity_of(const struct stat& st);

class Input {
  public:
    // The whole text in memory (it must outlive the input).
    static Input of_text(std::string_view text);
    // An open file read with pread from its start; with `watched`, every piece read checks
    // that the file is still the one it was, and a change is an input failure.
    static Input of_file(int fd, std::optional<FileIdentity> watched = std::nullopt);

    // The next byte, or -1 at the end, or -2 when the input failed (`failure()` says why).
    int peek() {
        if (p_ < end_p_) return static_cast<unsigned char>(*p_);
        return peek_slow();
    }
    // Takes the byte `peek` answered, which must be one.
    void advance() {
        if (p_ >= end_p_ && peek_slow() < 0) return;
        if (*p_ == '\n') {
            ++now_.line;
            now_.column = 0;
        } else {
            ++now_.column;
        }
        ++p_;
    }
    // Takes the run of bytes at the cursor, within what is loaded, that are none of the
    // quotation mark, the backslash and the control characters: the plain middle of a string.
    std::string_view take_plain() {
        const char* start = p_;
        while (p_ < end_p_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c == '"' || c == '\\') break;
            ++p_;
        }
        now_.column += static_cast<std::size_t>(p_ - start);
        return std::string_view(start, static_cast<std::size_t>(p_ - start));
    }
    const strict_json::Position& now() const { return now_; }

    struct Mark {
        uint64_t offset = 0;
        strict_json::Position now;
    };
    Mark mark() const { return Mark{offset(), now_}; }
    void seek(const Mark& m);

    const std::optional<std::string>& failure() const { return failure_; }

  private:
    Input() = default;
    int peek_slow();
    bool load();
    bool check_utf8(const unsigned char* p, std::size_t n);
    uint64_t offset() const { return buffer_at_ + static_cast<uint64_t>(p_ - base_); }
    const char* base_ = nullptr;   // where buffer_at_ is in memory
    const char* p_ = nullptr;      // the cursor
    const char* end_p_ = nullptr;  // the end of what is loaded

    const char* text_ = nullptr;  // the memory form
    int fd_ = -1;
    std::optional<FileIdentity> watched_;
    std::string buffer_;
    uint64_t buffer_at_ = 0;  // file offset of buffer_[0]
    uint64_t end_ = 0;        // known end of the memory form
    bool at_end_ = false;     // the file form read to its end
    strict_json::Position now_{1, 0};
    uint64_t checked_to_ = 0;  // bytes before this offset are known UTF-8
    uint32_t utf8_need_ = 0;   // continuation bytes still owed at `checked_to_`
    unsigned char utf8_first_ = 0;
    std::optional<std::string> failure_;
};

// What a read of the whole backup ended on, besides success.
enum class Fault { None, Input, Json, Caller };

// Pulls JSON values out of an input. Each reading function consumes exactly one value (or
// fails); refusals carry " at line L column C" as the strict reader words them. `fault()`
// says whether a failure came from the input, the JSON or a caller's callback.
class Reader {
  public:
    explicit Reader(Input& in, std::size_t max_depth) : in_(in), max_depth_(max_depth) {}

    enum class Kind { Object, Array, String, Number, Literal };
    // Skips white space and says what the next value is, without taking it.
    Result<Kind> next_kind(std::string_view eof_what = "a value");

    // Reads a scalar value (string, number, true, false, null) as the strict reader holds it.
    Result<core::Json> scalar();
    // Reads any value and throws it away, checking its form on the way.
    Status skip();

    // One value of a type the strict reader reads (texts, integers, booleans, their optional
    // forms), refused with its sentence; an object or array is skipped to its end first.
    template <class T>
    Status read(T& out) {
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
            // A text is taken as it comes; anything else is described by the strict reader.
            if (peek_ws() == '"') {
                auto text = string_token();
                if (!text) return fail(std::move(text.error()));
                end_ = in_.now();
                out = std::move(*text);
                return {};
            }
        }
        auto value = scalar_or_describe();
        if (!value) return fail(std::move(value.error()));
        const strict_json::Marks marks{end_, {}, nullptr};
        if (auto ok = strict_json::read(strict_json::Cursor(*value, &marks), out); !ok)
            return json_fault(std::move(ok.error()));
        return {};
    }
    // The next value as the strict reader would hold a scalar; an object or array is read to
    // its end and answered as an empty one of its kind (enough to name what it is).
    Result<core::Json> value_or_shape() { return scalar_or_describe(); }

    // Reads an object, handing each member's key (and where the key ended) to `member`, which
    // must read or skip the value. Ends on the closing brace.
    template <class Member>
    Status object(Member&& member);
    // Reads an array, calling `item(index)` for each element, which must read or skip it.
    template <class Item>
    Status array(Item&& item);

    // "invalid type: <what the value is>, expected <expected>" for the value at the cursor,
    // which is read (or skipped) to its end so the position is the strict reader's.
    Status wrong_type(std::string_view expected);

    // Whitespace, then the end of the input: anything else is "trailing characters".
    Status finish();

    std::string located(std::string_view message) const { return strict_json::at_position(message, end_); }
    std::string here(std::string_view message) const { return strict_json::at_position(message, in_.now()); }
    const strict_json::Position& end() const { return end_; }  // where the last value read ended
    Input& input() { return in_; }

    Fault fault() const { return fault_; }
    // A callback's own failure, kept as it is.
    Status caller_failed(std::string text) {
        fault_ = Fault::Caller;
        return fail(std::move(text));
    }
    Status json_fault(std::string text) {
        if (fault_ == Fault::None) fault_ = Fault::Json;
        return fail(std::move(text));
    }

  private:
    Result<core::Json> scalar_or_describe();
    int peek_ws();
    Status input_or_eof(std::string_view what);
    Result<std::string> string_token();
    Result<core::Json> number_token();
    Result<core::Json> literal_token();
    Status open_level();

    Input& in_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    strict_json::Position end_{1, 0};
    Fault fault_ = Fault::None;
};

template <class Member>
Status Reader::object(Member&& member) {
    if (auto ok = open_level(); !ok) return ok;
    in_.advance();  // '{'
    bool first = true;
    for (;;) {
        int c = peek_ws();
        if (c == -2 || c == -1) return input_or_eof("an object");
        if (c == '}') {
            if (!first) {
                in_.advance();
                return json_fault(here("trailing comma"));
            }
            in_.advance();
            break;
        }
        if (c != '"') {
            in_.advance();
            return json_fault(here("key must be a string"));
        }
        auto key = string_token();
        if (!key) return fail(std::move(key.error()));
        const strict_json::Position key_end = in_.now();
        c = peek_ws();
        if (c == -2 || c == -1) return input_or_eof("an object");
        if (c != ':') {
            in_.advance();
            return json_fault(here("expected `:`"));
        }
        in_.advance();
        if (auto ok = member(std::move(*key), key_end); !ok) return ok;
        c = peek_ws();
        if (c == -2 || c == -1) return input_or_eof("an object");
        in_.advance();
        if (c == '}') break;
        if (c != ',') return json_fault(here("expected `,` or `}`"));
        first = false;
        c = peek_ws();
        if (c == '}') {
            in_.advance();
            return json_fault(here("trailing comma"));
        }
    }
    --depth_;
    end_ = in_.now();
    return {};
}

template <class Item>
Status Reader::array(Item&& item) {
    if (auto ok = open_level(); !ok) return ok;
    in_.advance();  // '['
    int c = peek_ws();
    if (c == -2 || c == -1) return input_or_eof("a list");
    if (c == ']') {
        in_.advance();
    } else {
        for (std::size_t i = 0;; ++i) {
            if (auto ok = item(i); !ok) return ok;
            c = peek_ws();
            if (c == -2 || c == -1) return input_or_eof("a list");
            in_.advance();
            if (c == ']') break;
            if (c != ',') return json_fault(here("expected `,` or `]`"));
            c = peek_ws();
            if (c == ']') {
                in_.advance();
                return json_fault(here("trailing comma"));
            }
            if (c == -2 || c == -1) return input_or_eof("a value");
        }
    }
    --depth_;
    end_ = in_.now();
    return {};
}

}  // namespace catbackup
