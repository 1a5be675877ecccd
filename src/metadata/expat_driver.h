// One pass of expat over a packet's text, shared by the packet reader and the tolerant
// summary: both gather the text between two pieces of markup the same way, leave text
// holding an unresolved entity reference unread, and keep what they found before a fault.
#pragma once

#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace xmp {

// The state every pass keeps besides what its reader collects.
struct ExpatText {
    XML_Parser parser = nullptr;
    std::string_view input;  // the whole text: the reader's byte indexes count from its start

    // Text between two pieces of markup, gathered from the reader's pieces.
    std::string text;
    bool text_has_reference = false;  // an entity reference the reader did not resolve
    bool in_cdata = false;
    bool skip_end = false;  // the end event of an empty-element tag

    // Whether the tag the reader is reporting is written "<name …/>".
    bool empty_element_tag() const {
        const XML_Index at = XML_GetCurrentByteIndex(parser);
        const int count = XML_GetCurrentByteCount(parser);
        if (at < 0 || count < 2) return false;
        const auto end = static_cast<std::size_t>(at) + static_cast<std::size_t>(count);
        return end <= input.size() && input[end - 2] == '/' && input[end - 1] == '>';
    }
};

namespace detail {

// Hands the gathered text to the reader unless it held an unresolved reference, and starts
// the next one.
template <class Reader>
void flush_text(Reader& reader) {
    if (!reader.text.empty() && !reader.text_has_reference) reader.take_text(reader.text);
    reader.text.clear();
    reader.text_has_reference = false;
}

}  // namespace detail

// Feeds `text` to `reader`, an ExpatText with start(name, atts), end() and take_text(text).
// The text before each piece of markup is handed over first; the end of an element whose
// start set `skip_end` (an empty-element tag) is not reported. False when no parser could
// be made; otherwise the last text is handed over unless the pass stopped on an entity the
// reader could not resolve.
template <class Reader>
bool drive_expat(Reader& reader, std::string_view text) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) return false;
    reader.input = text;
    reader.parser = parser;
    XML_SetUserData(parser, &reader);
    static constexpr auto of = [](void* u) -> Reader& { return *static_cast<Reader*>(u); };
    XML_SetElementHandler(
        parser,
        [](void* u, const XML_Char* name, const XML_Char** atts) {
            detail::flush_text(of(u));
            of(u).start(name, atts);
        },
        [](void* u, const XML_Char*) {
            Reader& rd = of(u);
            detail::flush_text(rd);
            if (rd.skip_end) {
                rd.skip_end = false;
                return;
            }
            rd.end();
        });
    XML_SetCharacterDataHandler(parser, [](void* u, const XML_Char* s, int len) {
        Reader& rd = of(u);
        if (!rd.in_cdata) rd.text.append(s, static_cast<std::size_t>(len));
    });
    XML_SetCdataSectionHandler(
        parser,
        [](void* u) {
            detail::flush_text(of(u));
            of(u).in_cdata = true;
        },
        [](void* u) { of(u).in_cdata = false; });
    XML_SetCommentHandler(parser, [](void* u, const XML_Char*) { detail::flush_text(of(u)); });
    XML_SetProcessingInstructionHandler(parser,
                                        [](void* u, const XML_Char*, const XML_Char*) { detail::flush_text(of(u)); });
    // A default handler keeps the reader from expanding entities a document type declares
    // (they arrive here as "&name;"): text holding one is not read.
    XML_SetDefaultHandler(parser, [](void* u, const XML_Char* s, int len) {
        if (len > 0 && s[0] == '&') of(u).text_has_reference = true;
    });

    constexpr std::size_t kChunk = 1 << 20;  // the reader takes an int length
    bool ok = true;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(kChunk, text.size() - at);
        const bool last = at + n == text.size();
        if (XML_Parse(parser, text.data() + at, static_cast<int>(n), last) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        at += n;
    } while (at < text.size());
    if (ok || XML_GetErrorCode(parser) != XML_ERROR_UNDEFINED_ENTITY) detail::flush_text(reader);
    XML_ParserFree(parser);
    reader.parser = nullptr;
    return true;
}

// A pass that needs where each piece of markup lies rather than the gathered text (the
// packet cleaners of a redacted photo, which edit the packet by byte ranges): `reader` has
// start(name, atts, at, length, empty), end(name, at, length, empty), text(s, n) and
// cdata(bool entering). Offsets count from the start of `text`. A document type declaration
// stops the pass (no packet has one, and its entities could multiply the text). False when
// the text is not well-formed XML or no parser could be made.
template <class Reader>
bool drive_expat_positioned(Reader& reader, std::string_view text) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) return false;
    struct Ctx {
        Reader* reader;
        XML_Parser parser;
        std::string_view text;
        bool stop = false;
        std::string empties;  // per open element: whether its start tag was empty ("1")
    } ctx{&reader, parser, text};
    XML_SetUserData(parser, &ctx);
    static constexpr auto of = [](void* u) -> Ctx& { return *static_cast<Ctx*>(u); };
    static constexpr auto where = [](Ctx& c, bool& empty) {
        const XML_Index at = XML_GetCurrentByteIndex(c.parser);
        const int count = XML_GetCurrentByteCount(c.parser);
        const std::size_t a = at < 0 ? 0 : static_cast<std::size_t>(at);
        const std::size_t n = count < 0 ? 0 : static_cast<std::size_t>(count);
        empty = n >= 2 && a + n <= c.text.size() && c.text[a + n - 2] == '/' && c.text[a + n - 1] == '>';
        return std::pair{a, n};
    };
    XML_SetElementHandler(
        parser,
        [](void* u, const XML_Char* name, const XML_Char** atts) {
            Ctx& c = of(u);
            bool empty = false;
            const auto [a, n] = where(c, empty);
            c.empties.push_back(empty ? '1' : '0');
            if (!c.reader->start(name, atts, a, n, empty)) {
                c.stop = true;
                XML_StopParser(c.parser, XML_FALSE);
            }
        },
        [](void* u, const XML_Char* name) {
            Ctx& c = of(u);
            bool ignored = false;
            const auto [a, n] = where(c, ignored);
            // The end of an empty-element tag has no bytes of its own.
            const bool empty = !c.empties.empty() && c.empties.back() == '1';
            if (!c.empties.empty()) c.empties.pop_back();
            if (!c.reader->end(name, a, empty ? 0 : n, empty)) {
                c.stop = true;
                XML_StopParser(c.parser, XML_FALSE);
            }
        });
    XML_SetCharacterDataHandler(parser, [](void* u, const XML_Char* s, int len) {
        of(u).reader->text(s, static_cast<std::size_t>(len));
    });
    XML_SetCdataSectionHandler(
        parser, [](void* u) { of(u).reader->cdata(true); }, [](void* u) { of(u).reader->cdata(false); });
    XML_SetStartDoctypeDeclHandler(parser, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        Ctx& c = of(u);
        c.stop = true;
        XML_StopParser(c.parser, XML_FALSE);
    });
    constexpr std::size_t kChunk = 1 << 20;
    bool ok = true;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(kChunk, text.size() - at);
        const bool last = at + n == text.size();
        if (XML_Parse(parser, text.data() + at, static_cast<int>(n), last) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        at += n;
    } while (at < text.size());
    XML_ParserFree(parser);
    return ok && !ctx.stop;
}

}  // namespace xmp
