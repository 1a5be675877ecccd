/*
 * Splices additions into XMP text by byte position: declarations and attributes already in the
 * start tag win over new ones, while elements go in unchecked, so the caller has to leave out
 * properties the packet already states.
 */
#include "origmeta/packet_splice.h"

#include <algorithm>

namespace origmeta {

void XmpAdditions::add_namespace(std::string prefix, std::string uri) {
    std::pair<std::string, std::string> entry{std::move(prefix), std::move(uri)};
    const auto at = std::lower_bound(namespaces.begin(), namespaces.end(), entry);
    if (at != namespaces.end() && *at == entry) return;
    namespaces.insert(at, std::move(entry));
}

std::optional<std::string> add_to_description(std::string_view text, const XmpAdditions& add) {
    if (add.empty()) return std::nullopt;
    static constexpr std::string_view kOpen = "<rdf:Description";
    const auto open = text.find(kOpen);
    if (open == std::string_view::npos || open + kOpen.size() >= text.size()) return std::nullopt;

    // The ">" that closes the start tag, stepping over quoted attribute values.
    std::size_t close = std::string_view::npos;
    // Holds the quote character that opened the current value, so the inner sign in "a>b" does not
    // end the tag. A quote that never closes leaves no end, and nothing is spliced.
    char quote = 0;
    for (std::size_t i = open + kOpen.size(); i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            close = i;
            break;
        }
    }
    if (close == std::string_view::npos) return std::nullopt;
    const bool self_closing = text[close - 1] == '/';
    const std::string_view tag = text.substr(open, close + 1 - open);

    std::string inserted;
    for (const auto& [prefix, uri] : add.namespaces) {
        if (tag.find("xmlns:" + prefix + "=") != std::string_view::npos) continue;
        inserted += " xmlns:" + prefix + "=\"" + uri + '"';
    }
    for (const auto& [name, value] : add.attributes) {
        // XML forbids the same attribute twice in one tag, so the value already there stays. New
        // values are written verbatim between double quotes and must arrive escaped.
        if (tag.find(name + "=") != std::string_view::npos) continue;
        inserted += ' ' + name + "=\"" + value + '"';
    }

    std::string out;
    out.reserve(text.size() + inserted.size() + add.elements.size() + 20);
    // For a self-closing tag the slash is dropped too, because the tag now has to stay open for
    // the elements; the end tag is then added after them.
    out.append(text.substr(0, self_closing ? close - 1 : close));
    out += inserted;
    out += '>';
    out += add.elements;
    if (self_closing) out += "</rdf:Description>";
    out.append(text.substr(close + 1));
    return out;
}

}  // namespace origmeta
