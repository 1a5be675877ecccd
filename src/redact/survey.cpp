/*
 * Walks the container of a JPEG, PNG, GIF, WebP, TIFF or BMP and builds the list of metadata a
 * copy may carry, or a sentence saying why it can't. survey_kept_details picks one survey function
 * by format; that function splits the bytes into blocks, fills its own kept struct and hands it to
 * keep(), or stops at the first blocking problem with refuse(). XMP goes through clean_xmp_packet
 * and Photoshop resources through clean_photoshop_resources, and a cleaner that returns nothing
 * turns into a refusal. No state passes from one call to the next, and the input bytes are read
 * but not changed, so changed blocks are rebuilt in new buffers.
 */
#include "redact/survey.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "core/utf8.h"
#include "redact/exif_clean.h"

namespace redact {

namespace {

// The length 29 is given explicitly so that the closing NUL counts as part of the header; a view
// built from the bare literal would stop before it, and the packet would then start one byte
// early.
constexpr std::string_view kXmpHeader{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kWhat = "details it can't read";
constexpr std::string_view kSome = "some of its details";

// A refusal leaves `kept` empty and a survey that succeeds leaves the text empty, so callers tell
// the two apart by `kept`.
Survey refuse(std::string text) { return Survey{std::nullopt, std::move(text)}; }
Survey keep(KeptDetails k) { return Survey{std::move(k), {}}; }

// The length is tested first, so a payload shorter than the prefix gives false without memcmp
// reading past its end. Prefixes holding a NUL have to be passed with an explicit length.
bool starts(ByteSpan b, std::string_view s) {
    return b.size() >= s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
}

std::string cmyk(std::string_view ext) {
    return "This ." + std::string(ext) +
           " stores its colours for printing (CMYK). Orrerium can't black out a file like that yet. " + std::string(kClosing);
}

// Tries embedded_jpeg_end at each 0xFF byte, so a picture is found at whatever offset it sits in a
// block of unknown layout. Writing the bound as `i + 3 <= size` keeps it from wrapping round on
// spans shorter than three bytes.
bool holds_jpeg(ByteSpan b) {
    for (std::size_t i = 0; i + 3 <= b.size(); ++i)
        if (b[i] == 0xFF && embedded_jpeg_end(b, i)) return true;
    return false;
}

// One of the three marks is enough, so a packet is recognised even when its outer wrapper has been
// stripped and the RDF element alone is left.
bool looks_like_xmp(ByteSpan b) { return contains(b, "xmpmeta") || contains(b, "<?xpacket") || contains(b, "rdf:RDF"); }

std::optional<Bytes> deflate_bytes(ByteSpan in) {
    // compressBound gives the worst-case length, so the buffer can't be too small. compress2 then
    // overwrites `size` with the length really written, and the resize below cuts the unused tail
    // off.
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), 9) != Z_OK) return std::nullopt;
    out.resize(size);
    return out;
}

// ---- JPEG ---------------------------------------------------------------------------------

Survey survey_jpeg(ByteSpan b, std::string_view ext, const XmpCleanContext& ctx) {
    // A walk that fails refuses the file, because segments that can't be told apart can't be
    // sorted into kept and left out.
    auto walk = jpeg_segments(b);
    if (!walk) return refuse(kept_details_refusal(ext));
    JpegKept k;
    Bytes photoshop;
    bool have_photoshop = false;
    for (const auto& s : walk->segments) {
        ByteSpan payload = b.subspan(s.payload, s.end - s.payload);
        if (is_frame_marker(s.marker)) {
            // A frame header starts with one byte of precision, two of height and two of width, so
            // byte 5 is the number of colour components; four means CMYK-type colour.
            if (payload.size() > 5 && payload[5] == 4) return refuse(cmyk(ext));
        } else if (s.marker == 0xE0) {
            // Twelve bytes reach to the end of the vertical density: five of name, two of version,
            // one of unit, then two for each density, high byte first. Bytes 01 2C give 1 * 256 +
            // 44 = 300.
            if (payload.size() >= 12 && starts(payload, std::string_view("JFIF\0", 5))) {
                const uint16_t x = static_cast<uint16_t>((payload[8] << 8) | payload[9]);
                const uint16_t y = static_cast<uint16_t>((payload[10] << 8) | payload[11]);
                // A zero density says nothing and is passed over. A unit other than 1 (per inch)
                // or 2 (per centimetre) becomes 0, which leaves the two numbers as a mere aspect
                // ratio. A later valid JFIF segment replaces an earlier one.
                if (x != 0 && y != 0) k.density = JfifDensity{x, y, static_cast<uint8_t>(payload[7] == 1 || payload[7] == 2 ? payload[7] : 0)};
            }
        } else if (s.marker == 0xE1) {
            if (payload.size() >= 7 && starts(payload, std::string_view("Exif\0", 5))) {
                // The first Exif block wins; later ones are skipped before they are checked, so a
                // damaged second block does not refuse the file.
                if (k.exif) continue;
                // The marker is "Exif" with two NULs, six bytes in all, and the TIFF block starts
                // right after it. Offsets inside that block count from its own start, so the
                // marker must not be left in front.
                ByteSpan block = payload.subspan(6);
                if (!is_readable_tiff_block(block)) return refuse(kept_details_refusal(ext));
                k.exif = Bytes(block.begin(), block.end());
            } else if (starts(payload, kXmpHeader)) {
                auto cleaned = clean_xmp_packet(payload.subspan(kXmpHeader.size()), ctx);
                if (!cleaned) return refuse(kept_details_refusal(ext));
                k.xmp.push_back(std::move(*cleaned));
            }
        } else if (s.marker == 0xE2) {
            if (payload.size() >= 12 && starts(payload, std::string_view("ICC_PROFILE\0", 12)))
                k.icc_chunks.emplace_back(payload.begin(), payload.end());
        } else if (s.marker == 0xED) {
            if (payload.size() >= 14 && starts(payload, std::string_view("Photoshop 3.0\0", 14))) {
                // Photoshop data may be split over several segments, with a resource cut at the
                // boundary. The pieces are joined in file order here and cleaned once after the
                // loop; cleaning them one by one would misread a split resource.
                photoshop.insert(photoshop.end(), payload.begin() + 14, payload.end());
                have_photoshop = true;
            }
        } else if (s.marker == 0xFE) {
            k.comments.emplace_back(payload.begin(), payload.end());
        }
    }
    if (have_photoshop) {
        auto cleaned = clean_photoshop_resources(photoshop, ctx);
        if (!cleaned) return refuse(kept_details_refusal(ext));
        k.photoshop = std::move(*cleaned);
    }
    // Bytes 16 to 19 of an ICC header name the colour space of the data, such as "RGB " or "GRAY".
    // When the chunks don't join into a profile of at least 20 bytes, icc_space stays empty while
    // the chunks themselves are still kept.
    if (auto profile = join_icc_profile(k.icc_chunks); profile && profile->size() >= 20)
        k.icc_space = std::string(reinterpret_cast<const char*>(profile->data() + 16), 4);
    return keep(std::move(k));
}

// ---- PNG ----------------------------------------------------------------------------------

struct TextChunk {
    // The bytes before the first NUL of the chunk, without that NUL.
    std::string keyword;
    // Already decompressed for zTXt and compressed iTXt, so the checks in survey_png see plain
    // text whichever chunk type it came from.
    Bytes text;
    // iTXt only: the fields between the keyword and the text.
    std::string language, translated;
};

// Splits a tEXt, zTXt or iTXt chunk into its fields; nothing comes back when a separator is
// missing or the text can't be inflated. For an iTXt with keyword "Title" the NUL is at 5, the
// flag at 6, the method at 7 and the language at 8. With an empty language and translated keyword,
// their NULs are at 8 and 9 and the text starts at 10.
std::optional<TextChunk> read_text_chunk(const PngChunk& c) {
    const ByteSpan d = c.data;
    const auto nul = std::find(d.begin(), d.end(), 0);
    if (nul == d.end()) return std::nullopt;
    TextChunk t;
    t.keyword.assign(d.begin(), nul);
    std::size_t at = static_cast<std::size_t>(nul - d.begin()) + 1;
    if (c.type == "tEXt") {
        t.text.assign(d.begin() + static_cast<std::ptrdiff_t>(at), d.end());
        return t;
    }
    if (c.type == "zTXt") {
        // One compression method byte stands between the keyword's NUL and the zlib stream, which
        // is why inflating starts at `at + 1`. This test makes sure that byte exists, so the
        // subspan start can't pass the end.
        if (at >= d.size()) return std::nullopt;
        auto text = inflate_limited(d.subspan(at + 1));
        if (!text) return std::nullopt;
        t.text = std::move(*text);
        return t;
    }
    // Types other than tEXt and zTXt are read as iTXt from here on, so callers must not pass
    // further chunk types.
    if (at + 2 > d.size()) return std::nullopt;
    const uint8_t flag = d[at], method = d[at + 1];
    at += 2;
    const auto lang_end = std::find(d.begin() + static_cast<std::ptrdiff_t>(at), d.end(), 0);
    if (lang_end == d.end()) return std::nullopt;
    t.language.assign(d.begin() + static_cast<std::ptrdiff_t>(at), lang_end);
    at = static_cast<std::size_t>(lang_end - d.begin()) + 1;
    const auto tr_end = std::find(d.begin() + static_cast<std::ptrdiff_t>(at), d.end(), 0);
    if (tr_end == d.end()) return std::nullopt;
    t.translated.assign(d.begin() + static_cast<std::ptrdiff_t>(at), tr_end);
    at = static_cast<std::size_t>(tr_end - d.begin()) + 1;
    ByteSpan body = d.subspan(at);
    if (flag == 1) {
        if (method != 0) return std::nullopt;
        auto text = inflate_limited(body);
        if (!text) return std::nullopt;
        t.text = std::move(*text);
    } else {
        t.text.assign(body.begin(), body.end());
    }
    return t;
}

// The inverse of read_text_chunk for iTXt, always written uncompressed. The text is a separate
// argument so that a cleaned packet can be put under the fields of the chunk it came from.
Bytes itxt_data(const TextChunk& t, ByteSpan text) {
    Bytes d(t.keyword.begin(), t.keyword.end());
    // Ends the keyword; the two bytes after it are the compression flag and the compression
    // method.
    d.push_back(0);
    d.push_back(0);  // not compressed
    d.push_back(0);
    d.insert(d.end(), t.language.begin(), t.language.end());
    d.push_back(0);
    d.insert(d.end(), t.translated.begin(), t.translated.end());
    d.push_back(0);
    d.insert(d.end(), text.begin(), text.end());
    return d;
}

Survey survey_png(ByteSpan b, std::string_view ext, const XmpCleanContext& ctx) {
    auto chunks = png_chunks(b);
    if (!chunks) return refuse(kept_details_refusal(ext));
    // The animation chunk is looked for in a pass of its own, so an animated PNG gets this answer
    // before a text or Exif chunk can refuse it for another reason.
    for (const auto& c : *chunks)
        if (c.type == "acTL") return refuse(more_than_one_picture(ext));
    // A list of what may pass: a chunk type missing from it is skipped without a refusal. Names
    // compare case-sensitively, so cLLI and cLLi, and likewise mDCV and mDCv, need an entry each.
    static const std::set<std::string> carried = {"gAMA", "sRGB", "tIME", "cLLI", "cHRM", "iCCP", "cICP", "mDCV",
                                                  "eXIf", "cLLi", "pHYs", "tEXt", "iTXt", "zTXt", "mDCv"};
    PngKept k;
    for (const auto& c : *chunks) {
        if (!carried.contains(c.type)) continue;
        // Starts as an exact copy of the chunk. The branches below replace `out.data` only where
        // cleaning changed something, so untouched chunks keep their stored bytes, compression
        // included.
        PngKeptChunk out{c.type, Bytes(c.data.begin(), c.data.end()), false, {}};
        if (c.type == "eXIf") {
            if (!is_readable_tiff_block(c.data)) return refuse(kept_details_refusal(ext));
        } else if (c.type == "iCCP") {
            const auto nul = std::find(c.data.begin(), c.data.end(), 0);
            // An iCCP chunk holds a name, a NUL, a method byte and a zlib stream. With the name
            // "icc" the NUL is at 3 and the stream starts at 5. A profile that can't be read is
            // dropped with `continue` instead of refusing the file.
            if (nul == c.data.end() || nul + 1 == c.data.end()) continue;
            auto profile = inflate_limited(c.data.subspan(static_cast<std::size_t>(nul - c.data.begin()) + 2));
            if (!profile || profile->size() < 20) continue;
            out.icc_read = true;
            out.icc_space.assign(reinterpret_cast<const char*>(profile->data() + 16), 4);
        } else if (c.type == "tEXt" || c.type == "zTXt" || c.type == "iTXt") {
            auto t = read_text_chunk(c);
            if (!t) return refuse(kept_details_refusal(ext));
            // Such a chunk holds a whole metadata block written out as text, so it has to be
            // decoded before its content can be judged.
            const bool raw_profile = t->keyword.size() >= 16 && t->keyword.starts_with("Raw profile type");
            if (c.type == "iTXt" && t->keyword == "XML:com.adobe.xmp") {
                auto cleaned = clean_xmp_packet(t->text, ctx);
                if (!cleaned) return refuse(kept_details_refusal(ext));
                // An equal result keeps the stored chunk as it is. A changed one is rebuilt with
                // an empty language and translated keyword, since those two fields lie outside the
                // packet the cleaner was given.
                if (*cleaned != t->text) {
                    TextChunk plain = *t;
                    plain.language.clear();
                    plain.translated.clear();
                    out.data = itxt_data(plain, *cleaned);
                }
            } else if (raw_profile) {
                const std::string_view text(reinterpret_cast<const char*>(t->text.data()), t->text.size());
                if (!core::utf8_valid(text)) return refuse(kept_details_refusal(ext));
                auto dump = raw_profile_bytes(text);
                if (!dump) return refuse(kept_details_refusal(ext));
                // Pictures inside a raw profile lead to a refusal because this branch has no step
                // that writes a changed dump back as text.
                if (holds_jpeg(*dump) || mentions_auxiliary_images(*dump)) return refuse(kept_details_refusal(ext, kSome));
                if (mentions_regions(*dump)) {
                    auto cleaned = remove_person_regions(*dump, ctx);
                    // The region cleaner serves as a test here: if it fails, or would alter even
                    // one byte, the file is refused. Only a dump it leaves identical is carried,
                    // in its original chunk.
                    if (!cleaned || *cleaned != *dump) return refuse(kept_details_refusal(ext, kSome));
                }
            } else if (looks_like_xmp(t->text)) {
                // An XMP packet under another keyword or in a Latin-1 chunk is cleaned like
                // the standard one: it can name the same people and hold the same pictures.
                auto cleaned = clean_xmp_packet(t->text, ctx);
                if (!cleaned) return refuse(kept_details_refusal(ext));
                if (*cleaned != t->text) {
                    // tEXt and zTXt both begin with the keyword and a NUL. After that tEXt takes
                    // the text itself and zTXt a method byte of 0 and a zlib stream; the iTXt case
                    // discards this start and builds the whole chunk through itxt_data.
                    Bytes d(t->keyword.begin(), t->keyword.end());
                    d.push_back(0);
                    if (c.type == "tEXt") {
                        d.insert(d.end(), cleaned->begin(), cleaned->end());
                    } else if (c.type == "zTXt") {
                        auto packed = deflate_bytes(*cleaned);
                        if (!packed) return refuse(kept_details_refusal(ext));
                        d.push_back(0);
                        d.insert(d.end(), packed->begin(), packed->end());
                    } else {
                        d = itxt_data(*t, *cleaned);
                    }
                    out.data = std::move(d);
                }
            }
        }
        k.chunks.push_back(std::move(out));
    }
    return keep(std::move(k));
}

// ---- GIF ----------------------------------------------------------------------------------

Survey survey_gif(ByteSpan b, std::string_view ext, const XmpCleanContext& ctx) {
    // Six bytes of signature and seven of screen descriptor make 13, so the reads of b[10] below
    // stay inside the span.
    if (!(starts(b, "GIF87a") || starts(b, "GIF89a")) || b.size() < 13) return refuse(kept_details_refusal(ext));
    std::size_t p = 13;
    // The top bit says a global colour table follows, and the low three bits n give it 2^(n+1)
    // colours of three bytes. For 0xF7, n is 7: 256 colours, 768 bytes, and the first block is at
    // 781.
    if (b[10] & 0x80) p += 3 * (std::size_t{1} << ((b[10] & 7) + 1));
    if (p > b.size()) return refuse(kept_details_refusal(ext));
    // The end of a run of sub-blocks starting at `at`, just past its zero terminator.
    const auto sub_blocks_end = [&](std::size_t at) -> std::optional<std::size_t> {
        while (at < b.size()) {
            const std::size_t n = b[at];
            if (n == 0) return at + 1;
            // Steps over the length byte and its data. With 3 at offset 20 the next length is at
            // 24; a zero there ends the run, and 25 is returned. Running off the end first gives
            // nothing, which the callers turn into a refusal.
            at += 1 + n;
        }
        return std::nullopt;
    };
    GifKept k;
    bool seen_image = false;
    while (p < b.size()) {
        const uint8_t intro = b[p];
        if (intro == 0x3B) break;
        if (intro == 0x2C) {
            if (seen_image) return refuse(more_than_one_picture(ext));
            seen_image = true;
            if (p + 10 > b.size()) return refuse(kept_details_refusal(ext));
            std::size_t q = p + 10;
            // The image descriptor is ten bytes with its flags in the last, and a local colour
            // table is sized like the global one. The byte at q is the LZW minimum code size, so
            // the pixel sub-blocks start at q + 1.
            if (b[p + 9] & 0x80) q += 3 * (std::size_t{1} << ((b[p + 9] & 7) + 1));
            if (q + 1 > b.size()) return refuse(kept_details_refusal(ext));
            auto end = sub_blocks_end(q + 1);
            if (!end) return refuse(kept_details_refusal(ext));
            p = *end;
            continue;
        }
        if (intro != 0x21 || p + 2 > b.size()) return refuse(kept_details_refusal(ext));
        const uint8_t label = b[p + 1];
        // The fixed header of an extension has a length byte in front like a data sub-block, so
        // one walk from p + 2 covers header and data alike.
        auto end = sub_blocks_end(p + 2);
        if (!end) return refuse(kept_details_refusal(ext));
        ByteSpan block = b.subspan(p, *end - p);
        p = *end;
        // The graphic control block, which holds timing and transparency for the picture after it,
        // is not put among the kept extensions.
        if (label == 0xF9) continue;
        if (label == 0x01) return refuse(kept_details_refusal(ext, "the words drawn on it"));
        // Other labels, comments among them, are carried byte for byte without being cleaned.
        if (label != 0xFF) {
            k.extensions.emplace_back(block.begin(), block.end());
            continue;
        }
        // Introducer, label, length byte and an 11-byte name make 14 bytes, so the name is at
        // offsets 3 to 13 and the data starts at 14.
        if (block.size() < 14 || block[2] != 11) return refuse(kept_details_refusal(ext));
        const std::string_view id(reinterpret_cast<const char*>(block.data() + 3), 8);
        const std::string_view auth(reinterpret_cast<const char*>(block.data() + 11), 3);
        // The data carried in the sub-blocks, joined.
        Bytes data;
        // Copies the sub-blocks without their length bytes: a length of 16 at offset 14 copies 15
        // to 30 and moves on to 31. The clamp matters for XMP, whose raw text bytes are not real
        // lengths; that branch reads `block` and ignores `data`.
        for (std::size_t at = 14; at < block.size() && block[at] != 0; at += 1 + block[at])
            data.insert(data.end(), block.begin() + static_cast<std::ptrdiff_t>(at + 1),
                        block.begin() + static_cast<std::ptrdiff_t>(std::min(block.size(), at + 1 + block[at])));
        // Looping instructions for animations; with a single picture they have nothing to repeat,
        // so they are left out.
        if ((id == "NETSCAPE" && auth == "2.0") || (id == "ANIMEXTS" && auth == "1.0")) continue;
        if (id == "ICCRGBG1" && auth == "012") {
            // Kept only when bytes 16 to 19 of the profile say RGB, the kind of colour a GIF
            // palette holds. Other profiles are dropped without a refusal.
            if (data.size() >= 20 && std::memcmp(data.data() + 16, "RGB ", 4) == 0) k.extensions.emplace_back(block.begin(), block.end());
            continue;
        }
        if (id == "XMP Data" && auth == "XMP") {
            // The packet runs raw after the header and ends with the 258-byte magic trailer.
            if (block.size() < 14 + 258) return refuse(kept_details_refusal(ext));
            const std::size_t trailer = block.size() - 258;
            // The trailer is a 1, the values 255 down to 0, and a final 0. Read as a length, the
            // value 100 sits at trailer + 156 and leads to trailer + 257, the final 0. That is how
            // sub_blocks_end finds the end although it takes letters of the packet for lengths,
            // and why the trailer must be intact.
            bool ok = block[trailer] == 1 && block[block.size() - 1] == 0;
            for (int i = 0; ok && i < 256; ++i) ok = block[trailer + 1 + i] == static_cast<uint8_t>(255 - i);
            if (!ok) return refuse(kept_details_refusal(ext));
            auto cleaned = clean_xmp_packet(block.subspan(14, trailer - 14), ctx);
            if (!cleaned) return refuse(kept_details_refusal(ext));
            // The header and the trailer are copied unchanged around the cleaned packet, so the
            // rebuilt block can still be walked as sub-blocks although its length differs.
            Bytes rebuilt(block.begin(), block.begin() + 14);
            rebuilt.insert(rebuilt.end(), cleaned->begin(), cleaned->end());
            rebuilt.insert(rebuilt.end(), block.begin() + static_cast<std::ptrdiff_t>(trailer), block.end());
            k.extensions.push_back(std::move(rebuilt));
            continue;
        }
        // Another application's block is carried only when it holds no picture and no XMP
        // that could not be cleaned in its unknown layout.
        if (holds_jpeg(data) || looks_like_xmp(data)) return refuse(kept_details_refusal(ext, kSome));
        k.extensions.emplace_back(block.begin(), block.end());
    }
    return keep(std::move(k));
}

// ---- WebP ---------------------------------------------------------------------------------

Survey survey_webp(ByteSpan b, std::string_view ext, const XmpCleanContext& ctx) {
    auto chunks = riff_chunks(b);
    if (!chunks) return refuse(kept_details_refusal(ext));
    WebpKept k;
    for (const auto& c : *chunks) {
        // Bit 2 of the first VP8X byte is the animation flag, so an animated file is recognised by
        // its flag as well as by its animation chunks.
        if (c.id == "ANIM" || c.id == "ANMF" || (c.id == "VP8X" && !c.data.empty() && (c.data[0] & 2)))
            return refuse(more_than_one_picture(ext));
        if (c.id == "EXIF") {
            ByteSpan d = c.data;
            // Some files repeat the JPEG marker in front of the TIFF block. It is cut off so that
            // k.exif starts at the TIFF header, the same form survey_jpeg stores.
            if (d.size() >= 6 && std::memcmp(d.data(), "Exif\0\0", 6) == 0) d = d.subspan(6);
            if (!is_readable_tiff_block(d)) return refuse(kept_details_refusal(ext));
            k.exif = Bytes(d.begin(), d.end());
        } else if (c.id == "ICCP") {
            k.icc = Bytes(c.data.begin(), c.data.end());
        } else if (c.id == "XMP ") {
            auto cleaned = clean_xmp_packet(c.data, ctx);
            if (!cleaned) return refuse(kept_details_refusal(ext));
            k.xmp = std::move(*cleaned);
        }
    }
    return keep(std::move(k));
}

// ---- TIFF ---------------------------------------------------------------------------------

constexpr uint16_t kStructural[] = {254, 255, 256, 257, 258, 259, 262, 263, 264, 265, 266, 273, 277,
                                    278, 279, 280, 281, 284, 290, 291, 292, 293, 297, 317, 320, 322,
                                    323, 324, 325, 338, 339, 340, 341, 347, 529, 530, 531, 532};
// Tags carried as they are in TiffKept::first. A tag in neither list and without a case in
// survey_tiff's switch refuses the file, so adding a number here lets that tag through uncleaned.
constexpr uint16_t kDescriptive[] = {269, 270, 271, 272, 274, 282, 283, 285, 286, 287, 296, 305, 306, 315, 316,
                                     318, 319, 18246, 18249, 33432, 40091, 40092, 40093, 40094, 40095, 42016, 50341};

// The first entry with the tag decides, even if a later duplicate could be read. A missing tag, an
// unreadable value and an empty one all give the same empty answer.
std::optional<uint32_t> first_value(ByteOrder o, const std::vector<IfdEntry>& entries, uint16_t tag) {
    for (const auto& e : entries)
        if (e.tag == tag) {
            auto v = ifd_u32_values(e, o);
            if (v && !v->empty()) return (*v)[0];
            return std::nullopt;
        }
    return std::nullopt;
}

Survey survey_tiff(ByteSpan b, std::string_view ext, const XmpCleanContext& ctx) {
    auto order_opt = tiff_header_order(b);
    if (!order_opt) return refuse(kept_details_refusal(ext));
    const ByteOrder o = *order_opt;
    const uint32_t first_at = read_u32(b, 4, o);
    auto first = read_ifd(b, o, first_at);
    if (!first) return refuse(kept_details_refusal(ext));

    // Directories still to visit: those tag 330 points to and the one chained after the first.
    // Each must prove to be a thumbnail of the main picture, or the file counts as holding several
    // pictures.
    std::vector<uint32_t> stack;
    for (const auto& e : first->entries)
        if (e.tag == 330) {
            std::string why;
            auto offsets = ifd_entry_numbers(o, e, why, ext);
            if (!offsets) return refuse(why);
            stack.insert(stack.end(), offsets->begin(), offsets->end());
        }
    if (first->next != 0) stack.push_back(first->next);
    if (!stack.empty()) {
        const auto nst = first_value(o, first->entries, 254);
        const auto main_pixels = pixel_count(o, first->entries);
        // The first directory must be the full picture: if it calls itself a reduced copy, or its
        // pixel count is unknown, the size comparison below has nothing to measure against.
        if ((nst && (*nst & 0xFF) == 1) || !main_pixels) return refuse(more_than_one_picture(ext));
        std::vector<uint32_t> seen{first_at};
        while (!stack.empty()) {
            const uint32_t at = stack.back();
            stack.pop_back();
            // An offset met twice would make the walk go round for ever, so it refuses the file.
            // As `seen` starts with the main directory, the limit of 65 allows 64 further ones.
            if (std::find(seen.begin(), seen.end(), at) != seen.end()) return refuse(kept_details_refusal(ext));
            if (seen.size() >= 65) return refuse(kept_details_refusal(ext));
            seen.push_back(at);
            auto d = read_ifd(b, o, at);
            if (!d) return refuse(kept_details_refusal(ext));
            const auto sub_nst = first_value(o, d->entries, 254);
            bool thumbnail = false;
            // The newer tag 254 decides when present: 1 is a reduced copy, while 0, or 5 with its
            // mask bit, is not. The older tag 255 is asked only in its absence, where 2 means
            // reduced. With neither, the directory is not a thumbnail.
            if (sub_nst) thumbnail = (*sub_nst & 7) == 1;
            else if (const auto sft = first_value(o, d->entries, 255)) thumbnail = *sft == 2;
            if (!thumbnail) return refuse(more_than_one_picture(ext));
            const auto px = pixel_count(o, d->entries);
            // The label alone is not believed: beside a main picture of 4000 by 3000, a directory
            // of 12,000,000 pixels or more is refused even when it calls itself a thumbnail.
            if (!px || *px >= *main_pixels) return refuse(more_than_one_picture(ext));
            if (d->next != 0) stack.push_back(d->next);
            for (const auto& e : d->entries)
                if (e.tag == 330) {
                    std::string why;
                    auto offsets = ifd_entry_numbers(o, e, why, ext);
                    if (!offsets) return refuse(why);
                    stack.insert(stack.end(), offsets->begin(), offsets->end());
                }
        }
    }

    TiffKept k;
    k.order = o;
    // For a repeated tag the last entry wins and moves to the end of the list, so `first` holds a
    // tag at most once but is not necessarily in tag order.
    const auto keep_last = [&](std::vector<IfdEntry>& list, const IfdEntry& e) {
        std::erase_if(list, [&](const IfdEntry& x) { return x.tag == e.tag; });
        list.push_back(e);
    };
    for (const auto& e : first->entries) {
        if (u16_list_contains(kStructural, e.tag)) continue;
        if (u16_list_contains(kDescriptive, e.tag)) {
            if (!e.known) return refuse(kept_details_refusal(ext, kSome));
            keep_last(k.first, e);
            continue;
        }
        switch (e.tag) {
            // The directories behind 330 were checked above and are not recorded, so thumbnails
            // are not among the kept details.
            case 330:
            case 37724: break;
            case 700: {
                auto cleaned = clean_xmp_packet(e.value, ctx);
                if (!cleaned || !e.known) return refuse(kept_details_refusal(ext));
                k.xmp = std::move(*cleaned);
                break;
            }
            case 33723:
                if (!e.known) return refuse(kept_details_refusal(ext, kSome));
                k.iptc = e.value;
                break;
            case 34377: {
                if (!e.known) return refuse(kept_details_refusal(ext));
                auto cleaned = clean_photoshop_resources(e.value, ctx);
                if (!cleaned) return refuse(kept_details_refusal(ext));
                k.photoshop = std::move(*cleaned);
                break;
            }
            case 34675:
                if (!e.known) return refuse(kept_details_refusal(ext, kSome));
                k.icc = e.value;
                break;
            case 34665: {
                // The entry's value is an offset to a directory elsewhere in the file, so the Exif
                // entries are read from there and collected before k.exif is set.
                auto v = ifd_u32_values(e, o);
                if (!v || v->empty()) return refuse(kept_details_refusal(ext));
                auto exif = read_ifd(b, o, (*v)[0]);
                if (!exif) return refuse(kept_details_refusal(ext));
                std::vector<IfdEntry> kept_exif;
                for (const auto& x : exif->entries) {
                    // The camera maker's private block has no public layout, so its presence
                    // refuses the file.
                    if (x.tag == 37500) return refuse(kept_details_refusal(ext, "some of its camera details"));
                    if (x.tag == 40965) {
                        auto sub = read_sub_ifd(b, o, x, ext);
                        if (!sub.entries) return refuse(sub.refusal);
                        k.interop = std::move(*sub.entries);
                        continue;
                    }
                    // Type 13 marks a value that is itself the offset of another directory.
                    // Copying the entry would carry the offset without what it points to.
                    if (!x.known || x.type == 13) return refuse(kept_details_refusal(ext, kSome));
                    kept_exif.push_back(x);
                }
                k.exif = std::move(kept_exif);
                break;
            }
            case 34853: {
                // On failure read_sub_ifd supplies its own sentence, which is passed on as it is.
                auto sub = read_sub_ifd(b, o, e, ext);
                if (!sub.entries) return refuse(sub.refusal);
                k.gps = std::move(*sub.entries);
                break;
            }
            // Unlike the PNG and WebP surveys, which skip what they don't list, an unlisted tag
            // here stops the black-out.
            default: return refuse(kept_details_refusal(ext, kSome));
        }
    }
    return keep(std::move(k));
}

// ---- BMP ----------------------------------------------------------------------------------

Survey survey_bmp(ByteSpan b, std::string_view ext) {
    // The colour space field is at offsets 70 to 73, so 74 bytes are needed to read it. A shorter
    // file can't name a profile there and is kept.
    if (b.size() >= 74) {
        const uint32_t info = uint32_t{b[14]} | (uint32_t{b[15]} << 8) | (uint32_t{b[16]} << 16) | (uint32_t{b[17]} << 24);
        const uint32_t space = uint32_t{b[70]} | (uint32_t{b[71]} << 8) | (uint32_t{b[72]} << 16) | (uint32_t{b[73]} << 24);
        // The field exists only in info headers of 108 bytes or more; with a smaller header the
        // same offset holds other data. The two values spell "MBED" and "LINK", for a profile
        // embedded in the file or linked from it.
        if (info >= 108 && (space == 0x4D424544u || space == 0x4C494E4Bu)) return refuse(kept_details_refusal(ext, "its colour profile"));
    }
    return keep(BmpKept{});
}

}  // namespace

// `ext` comes without its dot, which the sentence adds: "png" reads as "This .png holds more than
// one picture."
std::string more_than_one_picture(std::string_view ext) {
    return "This ." + std::string(ext) + " holds more than one picture. Orrerium can't black out a file like that yet. " +
           std::string(kClosing);
}

// Trusts `f` for the choice of parser and uses `ext` for the wording of refusals, so a wrong
// format normally ends in a refusal by the parser it picked; the BMP survey checks no signature.
Survey survey_kept_details(ImageFormat f, ByteSpan bytes, std::string_view ext, const XmpCleanContext& ctx) {
    switch (f) {
        case ImageFormat::Jpeg: return survey_jpeg(bytes, ext, ctx);
        case ImageFormat::Png: return survey_png(bytes, ext, ctx);
        case ImageFormat::Gif: return survey_gif(bytes, ext, ctx);
        case ImageFormat::Webp: return survey_webp(bytes, ext, ctx);
        case ImageFormat::Tiff: return survey_tiff(bytes, ext, ctx);
        case ImageFormat::Bmp: return survey_bmp(bytes, ext);
    }
    // Reached only by a format value without a case above, so a newly added format is refused
    // until it has a survey of its own.
    return refuse("Orrerium does not black out a ." + std::string(ext) + " file in place yet. " + std::string(kClosing));
}

}  // namespace redact
