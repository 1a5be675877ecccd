// Adding properties to the text of an XMP packet without disturbing it: declarations and
// attributes go into the start tag of its first rdf:Description, new elements right after
// that tag. Every byte the packet held stays where it was; nothing is parsed and written
// out again, so another program's sidecar is only ever added to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace origmeta {

struct XmpAdditions {
    std::vector<std::pair<std::string, std::string>> namespaces;  // (prefix, URI), sorted, once each
    std::vector<std::pair<std::string, std::string>> attributes;   // (qualified name, escaped value)
    std::string elements;                                          // element texts, concatenated

    bool empty() const { return attributes.empty() && elements.empty(); }
    // Adds a (prefix, URI) pair keeping the list sorted and free of repeats.
    void add_namespace(std::string prefix, std::string uri);
};

// The packet with the additions spliced in; none when there is nothing to add or the text
// has no "<rdf:Description" start tag that closes.
std::optional<std::string> add_to_description(std::string_view packet, const XmpAdditions& additions);

}  // namespace origmeta
