/*
 * Cuts two kinds of content out of an XMP packet: properties that describe auxiliary images, and
 * named regions that meet the painted quad or whose place cannot be worked out. clean_xmp_packet
 * runs pass1 for the first kind, then hands its output to remove_person_regions, which parses a
 * tree, judges each region and splices the doomed ones out. Both steps edit the source text by
 * byte offset instead of writing the XML anew, so what is kept stays as it was spelt. An empty
 * optional means the packet could not be processed, while a packet with nothing to remove comes
 * back byte for byte. UTF-16 packets are converted to UTF-8, cleaned and converted back.
 */
#include "redact/xmp_clean.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include "core/utf8.h"
#include "metadata/expat_driver.h"
#include "redact/blocks.h"

namespace redact {

namespace {

// Names are matched by namespace URI and not by prefix, because XML lets each document bind
// whatever prefix it likes to a URI.
constexpr std::string_view kMwg = "http://www.metadataworkinggroup.com/schemas/regions/";
constexpr std::string_view kDim = "http://ns.adobe.com/xap/1.0/sType/Dimensions#";
constexpr std::string_view kArea = "http://ns.adobe.com/xmp/sType/Area#";
constexpr std::string_view kMsPhoto = "http://ns.microsoft.com/photo/1.2/";
constexpr std::string_view kMsInfo = "http://ns.microsoft.com/photo/1.2/t/RegionInfo#";
constexpr std::string_view kMsRegion = "http://ns.microsoft.com/photo/1.2/t/Region#";
constexpr std::string_view kIptc = "http://iptc.org/std/Iptc4xmpExt/2008-02-29/";
constexpr std::string_view kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kCamera = "http://ns.google.com/photos/1.0/camera/";
constexpr std::string_view kNote = "http://ns.adobe.com/xmp/note/";
constexpr std::string_view kXmpBasic = "http://ns.adobe.com/xap/1.0/";

// Namespaces dropped whole, whatever the local name. Namespaces that also hold ordinary properties
// are judged by name in is_auxiliary_property instead. An addition here also needs a matching word
// in mentions_auxiliary_images, or a packet using it may skip pass1.
constexpr std::string_view kAuxNamespaces[] = {
    "http://ns.google.com/photos/1.0/container/", "http://ns.google.com/photos/1.0/container/item/",
    "http://ns.google.com/photos/1.0/image/",     "http://ns.google.com/photos/1.0/depthmap/",
    "http://ns.adobe.com/hdr-gain-map/1.0/",      "http://ns.adobe.com/xap/1.0/g/img/",
    "http://ns.apple.com/HDRGainMap/1.0/",        "http://ns.apple.com/depthData/1.0/",
    "http://ns.apple.com/pixeldatainfo/1.0/",     "http://ns.google.com/photos/dd/1.0/",
};

bool is_aux_namespace(std::string_view ns) {
    return std::find(std::begin(kAuxNamespaces), std::end(kAuxNamespaces), ns) != std::end(kAuxNamespaces);
}

std::string_view as_text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The namespaces in force, one map per open element.
struct Scopes {
    // Every start handler pushes one map, even an empty one, and every end handler pops one, so
    // the depth of the stack follows the nesting of elements.
    std::vector<std::map<std::string, std::string>> stack;
    std::optional<std::string> lookup(const std::string& prefix) const {
        // Searches from the innermost element outwards, so a prefix bound again on a child hides
        // the binding of its ancestor.
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            auto f = it->find(prefix);
            if (f != it->end()) return f->second;
        }
        // The xml prefix is bound by the XML standard itself and needs no declaration. Any other
        // prefix not found on the stack yields none.
        if (prefix == "xml") return std::string("http://www.w3.org/XML/1998/namespace");
        return std::nullopt;
    }
    void push(const char** atts) {
        std::map<std::string, std::string> m;
        // Expat hands over attributes as alternating names and values ended by a null pointer,
        // hence the step of two.
        for (int i = 0; atts[i]; i += 2) {
            const std::string_view k = atts[i];
            if (k == "xmlns") m[""] = atts[i + 1];
            else if (k.starts_with("xmlns:")) m[std::string(k.substr(6))] = atts[i + 1];
        }
        stack.push_back(std::move(m));
    }
    // (namespace or none, local name) of an element name.
    std::pair<std::optional<std::string>, std::string> element(std::string_view q) const {
        const auto colon = q.find(':');
        // An element without a prefix takes the default namespace, stored under the empty key.
        if (colon == std::string_view::npos) return {lookup(""), std::string(q)};
        return {lookup(std::string(q.substr(0, colon))), std::string(q.substr(colon + 1))};
    }
    std::pair<std::optional<std::string>, std::string> attribute(std::string_view q) const {
        const auto colon = q.find(':');
        // Unlike an element, an attribute without a prefix has no namespace: the default one does
        // not apply to it.
        if (colon == std::string_view::npos) return {std::nullopt, std::string(q)};
        return {lookup(std::string(q.substr(0, colon))), std::string(q.substr(colon + 1))};
    }
};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The attributes of a raw start tag as (key, raw value) in order; none when it cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> raw_attributes(std::string_view tag) {
    // Works on the source spelling because the parser hands over decoded values. Copying the raw
    // value keeps references such as &amp; intact in a tag that Pass1 rebuilds.
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 1;
    while (i < tag.size() && !is_xml_space(tag[i]) && tag[i] != '>' && tag[i] != '/') ++i;
    while (true) {
        while (i < tag.size() && is_xml_space(tag[i])) ++i;
        if (i >= tag.size()) return std::nullopt;
        // Either character ends the attribute list, so a start tag and an empty-element tag are
        // both accepted. Running out of text before one of them counts as unreadable.
        if (tag[i] == '>' || tag[i] == '/') return out;
        const std::size_t k0 = i;
        while (i < tag.size() && tag[i] != '=' && !is_xml_space(tag[i])) ++i;
        std::string key(tag.substr(k0, i - k0));
        while (i < tag.size() && is_xml_space(tag[i])) ++i;
        if (i >= tag.size() || tag[i] != '=') return std::nullopt;
        ++i;
        while (i < tag.size() && is_xml_space(tag[i])) ++i;
        if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return std::nullopt;
        // The closing quote must be the same character as the opening one, so the other kind may
        // stand inside the value.
        const char q = tag[i++];
        const std::size_t v0 = i;
        while (i < tag.size() && tag[i] != q) ++i;
        if (i >= tag.size()) return std::nullopt;
        out.emplace_back(std::move(key), std::string(tag.substr(v0, i - v0)));
        ++i;
    }
}

// ---- pass 1 ---------------------------------------------------------------------------------

struct Pass1 {
    std::string_view input;
    Scopes scopes;
    int depth = 0;             // inside a dropped element
    std::size_t drop_from = 0;  // where the dropped element began
    // Replaces the half-open byte range from..to of the input by `with`; an empty `with` deletes
    // the range.
    struct Edit {
        std::size_t from, to;
        std::string with;
    };
    std::vector<Edit> edits;
    // Set when a tag cannot be rebuilt. pass1 tests it as well as the result of the driver.
    bool failed = false;

    bool start(const char* name, const char** atts, std::size_t at, std::size_t n, bool empty) {
        // Has to come before the early returns, since end() pops a scope for dropped elements too,
        // and before the name lookup, since an element may use a prefix it declares itself.
        scopes.push(atts);
        // Inside a dropped element only the nesting is counted. With one child the depth runs 1,
        // 2, 1, 0, and the single edit is made when it reaches 0, covering the child as well.
        if (depth > 0) {
            ++depth;
            return true;
        }
        const auto [ns, local] = scopes.element(name);
        if (ns && is_auxiliary_property(*ns, local)) {
            depth = 1;
            drop_from = at;
            return true;
        }
        // Attribute filter.
        std::vector<std::string> kept_keys;
        bool removed = false;
        for (int i = 0; atts[i]; i += 2) {
            const std::string_view key = atts[i];
            bool drop = false;
            // The declaration of an auxiliary namespace can go along with its users: elements and
            // attributes in that namespace are dropped too, so no prefix is left unbound.
            // Declarations of the mixed namespaces stay, because their other properties still need
            // them.
            if (key.starts_with("xmlns:")) drop = is_aux_namespace(atts[i + 1]);
            else if (key != "xmlns" && key.find(':') != std::string_view::npos) {
                const auto [ans, alocal] = scopes.attribute(key);
                drop = ans && is_auxiliary_property(*ans, alocal);
            }
            if (drop) removed = true;
            else kept_keys.emplace_back(key);
        }
        (void)empty;
        // A tag that loses nothing gets no edit and so keeps its exact spacing and quotes.
        if (!removed) return true;
        // The comma expression sets `failed` first and then returns false.
        if (at + n > input.size()) return failed = true, false;
        const std::string_view raw = input.substr(at, n);
        auto attrs = raw_attributes(raw);
        if (!attrs) return failed = true, false;
        std::string tag = "<";
        tag += name;
        std::size_t want = 0;
        for (const auto& [k, v] : *attrs) {
            // Kept keys are matched in document order against the raw attributes. A raw attribute
            // that is not the next kept key is left out of the new tag.
            if (want < kept_keys.size() && k == kept_keys[want]) {
                ++want;
                tag += ' ';
                tag += k;
                tag += "=\"";
                for (char c : v) {
                    // The new tag uses double quotes throughout, so a double quote from a
                    // single-quoted value must be escaped: a='x "y"' becomes a="x &quot;y&quot;".
                    if (c == '"') tag += "&quot;";
                    else tag += c;
                }
                tag += '"';
            }
        }
        // A kept key that was not found in the raw tag would be lost without notice, so the whole
        // pass fails instead.
        if (want != kept_keys.size()) return failed = true, false;
        tag += empty ? "/>" : ">";
        edits.push_back({at, at + n, std::move(tag)});
        return true;
    }
    bool end(const char*, std::size_t at, std::size_t n, bool) {
        // Pops the scope pushed by the matching start(), whether or not that element is being
        // dropped.
        if (!scopes.stack.empty()) scopes.stack.pop_back();
        if (depth > 0) {
            if (--depth == 0) {
                // An empty-element tag ends where its start tag ended.
                std::size_t to = at + n;
                if (n == 0) {
                    const auto close = input.find('>', drop_from);
                    to = close == std::string_view::npos ? input.size() : close + 1;
                }
                edits.push_back({drop_from, to, {}});
            }
        }
        return true;
    }
    // Text and CDATA need no handling here: pass1 copies them from the input by offset, with their
    // escapes as written.
    void text(const char*, std::size_t) {}
    void cdata(bool) {}
};

std::optional<std::string> pass1(std::string_view text) {
    Pass1 p;
    p.input = text;
    if (!xmp::drive_expat_positioned(p, text) || p.failed) return std::nullopt;
    // The merge below walks the input once from front to back and so needs the edits in ascending
    // order of start.
    std::sort(p.edits.begin(), p.edits.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (const auto& e : p.edits) {
        // An edit that starts inside a range already replaced is skipped; otherwise `pos` could
        // move backwards and bring removed text back.
        if (e.from < pos) continue;
        out.append(text.substr(pos, e.from - pos));
        out += e.with;
        pos = e.to;
    }
    if (pos < text.size()) out.append(text.substr(pos));
    if (!core::utf8_valid(out)) return std::nullopt;
    return out;
}

// ---- the tree -------------------------------------------------------------------------------

struct TreeBuilder {
    std::string_view input;
    Scopes scopes;
    // The chain from the outermost open element to the current one. A finished node moves into its
    // parent's children, or into `top` when it has no parent, so pointers to nodes may be taken
    // only once parsing has ended.
    std::vector<XmpNode> open;
    std::vector<XmpNode> top;
    bool failed = false;
    bool in_cdata = false;

    bool start(const char* name, const char** atts, std::size_t at, std::size_t, bool) {
        // Limits nesting to 64 elements, which also bounds the recursion of gather_text,
        // collect_lists and first_descendant over the finished tree.
        if (open.size() >= 64) return failed = true, false;
        scopes.push(atts);
        XmpNode n;
        const auto [ns, local] = scopes.element(name);
        // An unbound prefix and a missing namespace both become the empty string.
        n.ns = ns.value_or("");
        n.local = local;
        for (int i = 0; atts[i]; i += 2) {
            const std::string_view k = atts[i];
            // Namespace declarations are already in `scopes`; as attributes they would only get in
            // the way of property lookups.
            if (k == "xmlns" || k.starts_with("xmlns:")) continue;
            const auto [ans, alocal] = scopes.attribute(k);
            n.attrs.push_back({ans.value_or(""), alocal, atts[i + 1]});
        }
        // Byte offset of the tag's opening bracket in `input`. Together with `end` it is the range
        // that splice later cuts.
        n.start = at;
        open.push_back(std::move(n));
        return true;
    }
    bool end(const char*, std::size_t at, std::size_t len, bool empty) {
        // An end without an open element means the events do not pair up, so the tree is given up.
        if (open.empty()) return failed = true, false;
        if (!scopes.stack.empty()) scopes.stack.pop_back();
        XmpNode n = std::move(open.back());
        open.pop_back();
        if (empty) {
            const auto close = input.find('>', n.start);
            n.end = close == std::string_view::npos ? input.size() : close + 1;
        } else {
            n.end = at + len;
        }
        if (open.empty()) top.push_back(std::move(n));
        else open.back().children.push_back(std::move(n));
        return true;
    }
    void text(const char* s, std::size_t n) {
        if (open.empty()) return;
        auto& kids = open.back().children;
        // Expat may deliver one run of text in several calls, so a chunk is joined to a text node
        // that is already last.
        if (!kids.empty() && !kids.back().element) kids.back().text.append(s, n);
        else {
            XmpNode t;
            t.element = false;
            t.text.assign(s, n);
            kids.push_back(std::move(t));
        }
    }
    void cdata(bool entering) {
        in_cdata = entering;
        if (open.empty()) return;
        // A CDATA section is a text node of its own.
        XmpNode t;
        t.element = false;
        // The empty node pushed here receives the characters of the section, because text()
        // appends to the last child when that is a text node.
        if (entering) open.back().children.push_back(std::move(t));
    }
};

// ---- lookups --------------------------------------------------------------------------------

std::string_view strip_ns_end(std::string_view s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '#')) s.remove_suffix(1);
    return s;
}

bool is_el(const XmpNode& n, std::string_view ns, std::string_view local) {
    return n.element && n.local == local && same_namespace(n.ns, ns);
}

// RDF lets the properties of a structure stand on the element itself or on an rdf:Description
// nested in it, so lookups search both. The pointers refer into the tree and last only as long as
// it does.
std::vector<const XmpNode*> description_nodes(const XmpNode& n) {
    std::vector<const XmpNode*> out{&n};
    for (const auto& c : n.children)
        if (is_el(c, kRdf, "Description")) out.push_back(&c);
    return out;
}

// A property may be written as an attribute, which fills `value`, or as a child element, which
// fills `element`. At most one is set, and neither when nothing was found.
struct Property {
    const XmpNode* element = nullptr;
    std::optional<std::string> value;
    bool found() const { return element || value; }
};

// The first match wins: nodes in the given order, and within a node its attributes before its
// children.
Property find_property(const std::vector<const XmpNode*>& nodes, std::string_view ns, std::string_view name) {
    for (const XmpNode* n : nodes) {
        for (const auto& a : n->attrs)
            if (a.local == name && same_namespace(a.ns, ns)) return Property{nullptr, a.value};
        for (const auto& c : n->children)
            if (is_el(c, ns, name)) return Property{&c, std::nullopt};
    }
    return {};
}

// Joins the text of all descendants in document order, so a value wrapped in rdf:Alt and rdf:li is
// read like a plain one.
void gather_text(const XmpNode& n, std::string& out) {
    for (const auto& c : n.children) {
        if (c.element) gather_text(c, out);
        else out += c.text;
    }
}

std::string trim(std::string s) {
    const auto a = s.find_first_not_of(" \t\r\n\v\f");
    if (a == std::string::npos) return {};
    const auto b = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(a, b - a + 1);
}

std::string property_text(const Property& p) {
    if (p.value) return trim(*p.value);
    if (!p.element) return {};
    std::string t;
    gather_text(*p.element, t);
    return trim(std::move(t));
}

// Accepts plain decimal notation only and demands that the whole string is used: "0.5", "+.5" and
// "1e-3" pass, "0.5px" and an empty string do not. The hand-written scan also keeps out "inf" and
// "nan", which std::from_chars would take.
std::optional<double> read_number(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t digits_at = i;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, any = true;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, any = true;
    }
    if (!any) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        bool exp = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, exp = true;
        if (!exp) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    (void)digits_at;
    std::string_view body = s;
    // std::from_chars does not accept a leading plus sign, though the grammar above does.
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    double v = 0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    // A number too large for a double, such as 1e999, is reported as out of range and gives none.
    if (r.ec != std::errc() || r.ptr != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A missing property and one that is not a number give the same empty result, so callers cannot
// tell them apart.
std::optional<double> property_number(const std::vector<const XmpNode*>& nodes, std::string_view ns, std::string_view name) {
    const Property p = find_property(nodes, ns, name);
    if (!p.found()) return std::nullopt;
    return read_number(property_text(p));
}

// Reads the first RDF container among the children and ignores later ones. Without a container the
// list counts as empty.
std::vector<const XmpNode*> region_items(const XmpNode& list) {
    std::vector<const XmpNode*> out;
    for (const auto& c : list.children) {
        if (is_el(c, kRdf, "Bag") || is_el(c, kRdf, "Seq") || is_el(c, kRdf, "Alt")) {
            for (const auto& li : c.children)
                if (is_el(li, kRdf, "li")) out.push_back(&li);
            return out;
        }
    }
    return out;
}

enum class Schema { Mwg, Microsoft, Iptc };
// Says which picture the fractions refer to: the pixel grid as stored in the file, or the picture
// after its orientation has been applied.
enum class Frame { Stored, Displayed };
struct RegionBox {
    Frame frame;
    double x0, y0, x1, y1;
};
// `list` holds the items, and `container` is the element cut when every item goes. Both point into
// the parsed tree.
struct ListRef {
    const XmpNode* list;
    const XmpNode* container;
    Schema schema;
};

// `chain` holds the ancestors of `n`. It lets a list find its enclosing structure, and the list
// itself stands in as the container when there is none.
void collect_lists(const XmpNode& n, std::vector<const XmpNode*>& chain, std::vector<ListRef>& out) {
    if (!n.element) return;
    const auto nearest = [&](std::string_view ns, std::string_view local) -> const XmpNode* {
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            if (is_el(**it, ns, local)) return *it;
        return nullptr;
    };
    if (is_el(n, kMwg, "RegionList")) {
        const XmpNode* c = nearest(kMwg, "Regions");
        out.push_back({&n, c ? c : &n, Schema::Mwg});
    } else if (is_el(n, kMsInfo, "Regions")) {
        const XmpNode* c = nearest(kMsPhoto, "RegionInfo");
        out.push_back({&n, c ? c : &n, Schema::Microsoft});
    } else if (is_el(n, kIptc, "ImageRegion")) {
        out.push_back({&n, &n, Schema::Iptc});
    }
    // Pushed after the tests above, so `nearest` sees true ancestors only, and popped after the
    // children so the caller's chain is unchanged.
    chain.push_back(&n);
    for (const auto& c : n.children) collect_lists(c, chain, out);
    chain.pop_back();
}

// Depth first in document order; `n` itself is not tested.
const XmpNode* first_descendant(const XmpNode& n, std::string_view ns, std::string_view local) {
    for (const auto& c : n.children) {
        if (!c.element) continue;
        if (is_el(c, ns, local)) return &c;
        if (const XmpNode* d = first_descendant(c, ns, local)) return d;
    }
    return nullptr;
}

// Tests only that a naming property of the schema holds text other than white space. A region
// without one is kept wherever it lies.
bool names_someone(const XmpNode& item, Schema s) {
    const auto nodes = description_nodes(item);
    std::vector<std::pair<std::string_view, std::string_view>> props;
    if (s == Schema::Mwg) props = {{kMwg, "Name"}};
    else if (s == Schema::Microsoft)
        props = {{kMsRegion, "PersonDisplayName"}, {kMsRegion, "PersonEmailDigest"}, {kMsRegion, "PersonLiveIdCID"}};
    else props = {{kIptc, "Name"}, {kIptc, "PersonInImage"}, {kIptc, "PersonInImageWDetails"}};
    for (const auto& [ns, name] : props) {
        const Property p = find_property(nodes, ns, name);
        if (p.found() && !property_text(p).empty()) return true;
    }
    return false;
}

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
// through untouched.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Boxes are returned as fractions of the picture's width and height. An empty optional means the
// position cannot be worked out, and remove_person_regions then removes the region. Only the Mwg
// schema uses `frames` and can yield more than one box; the others have a fixed frame.
std::optional<std::vector<RegionBox>> region_position(const XmpNode& item, Schema s, const std::vector<Frame>& frames,
                                                      const XmpCleanContext& ctx) {
    const auto nodes = description_nodes(item);
    if (s == Schema::Mwg) {
        const Property area = find_property(nodes, kMwg, "Area");
        if (!area.element) return std::nullopt;
        const auto an = description_nodes(*area.element);
        const Property unit = find_property(an, kArea, "unit");
        // A missing unit is taken as normalized here, whereas the Iptc branch below gives up
        // without its unit.
        if (unit.found() && ascii_lower(property_text(unit)) != "normalized") return std::nullopt;
        const auto x = property_number(an, kArea, "x"), y = property_number(an, kArea, "y");
        const auto w = property_number(an, kArea, "w"), h = property_number(an, kArea, "h");
        if (!x || !y || !w || !h || !(*w > 0) || !(*h > 0)) return std::nullopt;
        std::vector<RegionBox> out;
        // x and y are the centre of the area: x 0.5 with w 0.2 spans 0.4 to 0.6. One box is made
        // for each frame the numbers may refer to.
        for (Frame f : frames) out.push_back({f, *x - *w / 2, *y - *h / 2, *x + *w / 2, *y + *h / 2});
        return out;
    }
    if (s == Schema::Microsoft) {
        const Property r = find_property(nodes, kMsRegion, "Rectangle");
        if (!r.found()) return std::nullopt;
        const std::string t = property_text(r);
        std::vector<double> v;
        std::size_t i = 0;
        while (i < t.size()) {
            while (i < t.size() && (is_xml_space(t[i]) || t[i] == ',' || t[i] == ';' || t[i] == '\v' || t[i] == '\f')) ++i;
            const std::size_t a = i;
            while (i < t.size() && !(is_xml_space(t[i]) || t[i] == ',' || t[i] == ';' || t[i] == '\v' || t[i] == '\f')) ++i;
            if (i > a) {
                auto num = read_number(std::string_view(t).substr(a, i - a));
                if (!num) return std::nullopt;
                v.push_back(*num);
            }
        }
        if (v.size() != 4 || !(v[2] > 0) || !(v[3] > 0)) return std::nullopt;
        // The four numbers are left, top, width and height, so "0.25, 0.1, 0.5, 0.2" gives the box
        // from 0.25, 0.1 to 0.75, 0.3.
        return std::vector<RegionBox>{{Frame::Displayed, v[0], v[1], v[0] + v[2], v[1] + v[3]}};
    }
    const Property b = find_property(nodes, kIptc, "RegionBoundary");
    if (!b.element) return std::nullopt;
    const auto bn = description_nodes(*b.element);
    const Property unit = find_property(bn, kIptc, "rbUnit");
    if (!unit.found()) return std::nullopt;
    const std::string u = ascii_lower(property_text(unit));
    const double W = ctx.width, H = ctx.height;
    double sx = 1, sy = 1;
    // Pixel positions are brought to fractions: rbX 1000 in a picture 4000 wide becomes 0.25.
    // Relative values keep a factor of 1.
    if (u == "pixel") sx = 1 / W, sy = 1 / H;
    else if (u != "relative") return std::nullopt;
    std::string shape = "rectangle";
    if (const Property sp = find_property(bn, kIptc, "rbShape"); sp.found()) shape = ascii_lower(property_text(sp));
    if (shape == "rectangle") {
        const auto x = property_number(bn, kIptc, "rbX"), y = property_number(bn, kIptc, "rbY");
        const auto w = property_number(bn, kIptc, "rbW"), h = property_number(bn, kIptc, "rbH");
        if (!x || !y || !w || !h || !(*w > 0) || !(*h > 0)) return std::nullopt;
        // In a rectangle rbX and rbY are the top left corner, while in the circle below they are
        // the centre.
        return std::vector<RegionBox>{{Frame::Stored, *x * sx, *y * sy, (*x + *w) * sx, (*y + *h) * sy}};
    }
    if (shape == "circle") {
        const auto x = property_number(bn, kIptc, "rbX"), y = property_number(bn, kIptc, "rbY");
        const auto rx = property_number(bn, kIptc, "rbRx");
        if (!x || !y || !rx || !(*rx > 0)) return std::nullopt;
        const double cx = *x * sx, cy = *y * sy;
        double hx, hy;
        // A relative radius is measured against the longer side, which makes the box square in
        // pixels. For 4000 by 3000 and a radius of 0.1, hx is 0.1 and hy is 0.1333, both 400
        // pixels.
        if (u == "relative") hx = *rx * std::max(1.0, H / W), hy = *rx * std::max(1.0, W / H);
        else hx = *rx / W, hy = *rx / H;
        return std::vector<RegionBox>{{Frame::Stored, cx - hx, cy - hy, cx + hx, cy + hy}};
    }
    if (shape == "polygon") {
        const Property vs = find_property(bn, kIptc, "rbVertices");
        if (!vs.element) return std::nullopt;
        const auto items = region_items(*vs.element);
        if (items.size() < 3) return std::nullopt;
        // Starting from the infinities lets the first vertex set all four limits. The result is
        // the bounding box, so it may cover ground outside the polygon itself.
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (const XmpNode* it : items) {
            const auto vn = description_nodes(*it);
            const auto x = property_number(vn, kIptc, "rbX"), y = property_number(vn, kIptc, "rbY");
            // One unreadable vertex makes the whole position unknown, as a box from the remaining
            // ones could be too small.
            if (!x || !y) return std::nullopt;
            x0 = std::min(x0, *x * sx), x1 = std::max(x1, *x * sx);
            y0 = std::min(y0, *y * sy), y1 = std::max(y1, *y * sy);
        }
        return std::vector<RegionBox>{{Frame::Stored, x0, y0, x1, y1}};
    }
    return std::nullopt;
}

// Undoes the EXIF orientation for a point in displayed pixels; W and H are the stored size. With
// orientation 6 and 4000 by 3000 stored, the displayed corner 0, 0 maps to 0, 3000, the bottom
// left of the stored picture.
std::pair<double, double> to_stored(double xd, double yd, const XmpCleanContext& c) {
    const double W = c.width, H = c.height;
    switch (c.orientation) {
        case 2: return {W - xd, yd};
        case 3: return {W - xd, H - yd};
        case 4: return {xd, H - yd};
        case 5: return {yd, xd};
        case 6: return {yd, H - xd};
        case 7: return {W - yd, H - xd};
        case 8: return {W - yd, xd};
        default: return {xd, yd};
    }
}

bool box_hits(const RegionBox& b, const XmpCleanContext& c) {
    double ax, ay, bx, by;
    if (b.frame == Frame::Stored) {
        ax = b.x0 * c.width, ay = b.y0 * c.height, bx = b.x1 * c.width, by = b.y1 * c.height;
    } else {
        // Orientations 5 to 8 swap the axes, so the displayed width is the stored height.
        // Fractions must be scaled by the displayed size before to_stored is called.
        const bool quarter = c.orientation >= 5 && c.orientation <= 8;
        const double Wd = quarter ? c.height : c.width, Hd = quarter ? c.width : c.height;
        std::tie(ax, ay) = to_stored(b.x0 * Wd, b.y0 * Hd, c);
        std::tie(bx, by) = to_stored(b.x1 * Wd, b.y1 * Hd, c);
    }
    // Turning or mirroring may swap which corner is the smaller one, so the limits are sorted
    // again.
    const double x0 = std::min(ax, bx), x1 = std::max(ax, bx), y0 = std::min(ay, by), y1 = std::max(ay, by);
    if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1)) return false;
    if (!(x1 - x0 > 1e-6) || !(y1 - y0 > 1e-6)) return false;
    return box_overlaps_quad(x0, y0, x1, y1, c.quad);
}

// Cuts the half-open byte ranges from `text`, each together with the white space before it so that
// no blank lines remain, and puts the byte-order mark back in front. Offsets count from the start
// of `text`, not from the mark.
std::optional<std::string> splice(std::string_view bom, std::string_view text,
                                  std::vector<std::pair<std::size_t, std::size_t>> ranges) {
    for (auto& [s, e] : ranges) {
        // Each range must run from an opening to a closing bracket, a check that the offsets
        // really frame an element. Zero is tested before e - 1, which would otherwise wrap around.
        if (!(s < text.size()) || e == 0 || !(e - 1 < text.size()) || text[s] != '<' || text[e - 1] != '>')
            return std::nullopt;
        while (s > 0 && is_xml_space(text[s - 1])) --s;
    }
    std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out(bom);
    std::size_t p = 0;
    for (const auto& [s, e] : ranges) {
        // A range inside one already cut is skipped: after 10..50, the range 20..30 adds nothing.
        // A partial overlap only moves the end forward.
        if (e <= p) continue;
        if (s > p) out.append(text.substr(p, s - p));
        p = e;
    }
    out.append(text.substr(p));
    const std::string_view body = std::string_view(out).substr(bom.size());
    // The result is parsed again, so a cut that left the XML malformed gives an empty optional and
    // not a broken packet.
    if (!core::utf8_valid(body) || !parse_xmp_tree(body)) return std::nullopt;
    return out;
}

}  // namespace

bool same_namespace(std::string_view a, std::string_view b) { return strip_ns_end(a) == strip_ns_end(b); }

bool is_auxiliary_property(std::string_view ns, std::string_view local) {
    if (is_aux_namespace(ns)) return true;
    // These last three namespaces also carry ordinary properties, so only the listed names go. The
    // prefix test takes in whole families, such as MotionPhoto and MotionPhotoVersion.
    if (ns == kCamera) return local.starts_with("MotionPhoto") || local.starts_with("MicroVideo");
    if (ns == kNote) return local == "HasExtendedXMP";
    if (ns == kXmpBasic) return local == "Thumbnails";
    return false;
}

// A cheap byte search that decides whether pass1 runs at all. A word found by chance costs only a
// parse, but a missing word would skip the removal, so the list must cover every name
// is_auxiliary_property accepts.
bool mentions_auxiliary_images(std::span<const uint8_t> p) {
    for (std::string_view w : {"ns.google.com/photos", "hdr-gain-map", "xap/1.0/g/img", "Thumbnails", "HasExtendedXMP",
                               "ns.apple.com/HDRGainMap", "ns.apple.com/depthData", "ns.apple.com/pixeldatainfo"})
        if (contains(p, w)) return true;
    return false;
}

bool mentions_regions(std::span<const uint8_t> p) {
    // One word for each schema that collect_lists knows. The Iptc one is an element name, because
    // its namespace is shared with many unrelated properties.
    return contains(p, "schemas/regions") || contains(p, "ns.microsoft.com/photo/1.2") || contains(p, "ImageRegion");
}

std::optional<std::vector<XmpNode>> parse_xmp_tree(std::string_view text) {
    TreeBuilder t;
    t.input = text;
    if (!core::utf8_valid(text)) return std::nullopt;
    // Elements still open at the end count as failure. The start and end of each node are offsets
    // into this very text, so cuts must be made in the same string.
    if (!xmp::drive_expat_positioned(t, text) || t.failed || !t.open.empty()) return std::nullopt;
    return std::move(t.top);
}

// True when the box and the quad share some area; merely touching along a side or at a corner does
// not count. First each edge of the quad is clipped to the box. If no edge passes through the
// interior, the box lies wholly inside or wholly outside the quad, and its centre decides.
bool box_overlaps_quad(double x0, double y0, double x1, double y1, const umbra::redact::Quad& q) {
    for (int i = 0; i < 4; ++i) {
        const auto& P = q.p[i];
        const auto& N = q.p[(i + 1) % 4];
        const double dx = N.x - P.x, dy = N.y - P.y;
        double t0 = 0, t1 = 1;
        bool miss = false;
        // Narrows t0..t1 to the part of the edge lying between lo and hi on one axis. For a box
        // 0..10 and an edge from -5, 5 to 5, 5, the x axis leaves t from 0.5 to 1.
        const auto clip = [&](double p, double d, double lo, double hi) {
            // An edge parallel to this axis' limits would divide by zero; it is either between
            // them for its whole length or misses the box.
            if (d == 0) {
                if (p < lo || p > hi) miss = true;
                return;
            }
            double a = (lo - p) / d, b = (hi - p) / d;
            if (a > b) std::swap(a, b);
            t0 = std::max(t0, a);
            t1 = std::min(t1, b);
            if (t0 > t1) miss = true;
        };
        clip(P.x, dx, x0, x1);
        if (!miss) clip(P.y, dy, y0, y1);
        // An edge that only grazes a corner leaves a piece of no length, which is not an overlap.
        if (miss || !(t1 - t0 > 1e-12)) continue;
        const double tm = (t0 + t1) / 2, mx = P.x + dx * tm, my = P.y + dy * tm;
        // The middle of the clipped piece must lie strictly inside, which rules out an edge
        // running along a side of the box. In the example above t is 0.75 and the point 2.5, 5 is
        // inside.
        if (x0 + 1e-6 < mx && mx < x1 - 1e-6 && y0 + 1e-6 < my && my < y1 - 1e-6) return true;
    }
    const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    bool inside = false;
    for (int i = 0; i < 4; ++i) {
        const auto& a = q.p[i];
        const auto& b = q.p[(i + 1) % 4];
        // Counts the crossings of a ray running right from the centre. The uneven comparison
        // counts a shared corner once and skips level edges, so the division below cannot be by
        // zero.
        if ((a.y > cy) != (b.y > cy)) {
            const double x = a.x + (cy - a.y) / (b.y - a.y) * (b.x - a.x);
            if (x > cx) inside = !inside;
        }
    }
    return inside;
}

namespace {

enum class Utf16 { No, Le, Be };

Utf16 utf16_kind(std::span<const uint8_t> p) {
    if (p.size() < 2) return Utf16::No;
    // Recognises UTF-16 by a byte-order mark or by an opening "<" written as two bytes. Other
    // packets are handled as UTF-8.
    if ((p[0] == 0x00 && p[1] == 0x3C) || (p[0] == 0xFE && p[1] == 0xFF)) return Utf16::Be;
    if ((p[0] == 0x3C && p[1] == 0x00) || (p[0] == 0xFF && p[1] == 0xFE)) return Utf16::Le;
    return Utf16::No;
}

// The packet as UTF-8 (its byte-order mark dropped), or none when it is not valid UTF-16.
std::optional<std::string> utf16_to_utf8(std::span<const uint8_t> p, Utf16 kind, bool& had_bom) {
    if (p.size() % 2) return std::nullopt;
    const auto unit = [&](std::size_t i) {
        return kind == Utf16::Le ? static_cast<uint32_t>(p[i] | (p[i + 1] << 8)) : static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
    };
    std::size_t i = 0;
    // The unit is read in the byte order already chosen, so the mark compares as 0xFEFF for both
    // kinds. `had_bom` lets the caller write it back later.
    had_bom = unit(0) == 0xFEFF;
    if (had_bom) i = 2;
    std::string out;
    for (; i < p.size(); i += 2) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 2 >= p.size()) return std::nullopt;
            const uint32_t lo = unit(i + 2);
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            // Joins a surrogate pair into one code point: 0xD83D and 0xDE00 give 0x10000 + 0xF400
            // + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            // A low surrogate with no high one before it is not valid UTF-16.
            return std::nullopt;
        }
        if (c < 0x80) out += static_cast<char>(c);
        else if (c < 0x800) out += static_cast<char>(0xC0 | (c >> 6)), out += static_cast<char>(0x80 | (c & 0x3F));
        else if (c < 0x10000)
            out += static_cast<char>(0xE0 | (c >> 12)), out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                out += static_cast<char>(0x80 | (c & 0x3F));
        else
            out += static_cast<char>(0xF0 | (c >> 18)), out += static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)), out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Expects valid UTF-8, since the lead byte alone decides the length. The callers pass text that
// has been through core::utf8_valid during the cleaning.
std::vector<uint8_t> utf8_to_utf16(std::string_view s, Utf16 kind, bool bom) {
    std::vector<uint8_t> out;
    const auto put = [&](uint32_t u) {
        if (kind == Utf16::Le) out.push_back(static_cast<uint8_t>(u)), out.push_back(static_cast<uint8_t>(u >> 8));
        else out.push_back(static_cast<uint8_t>(u >> 8)), out.push_back(static_cast<uint8_t>(u));
    };
    if (bom) put(0xFEFF);
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<uint8_t>(s[i]);
        uint32_t cp;
        std::size_t len;
        if (c < 0x80) cp = c, len = 1;
        else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, len = 2;
        else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, len = 3;
        else cp = c & 0x07, len = 4;
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
        i += len;
        // Splits a code point above 0xFFFF into a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
        // which gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

}  // namespace

// Takes any packet, and clean_xmp_packet uses it as its last step. The untouched bytes come back
// when there is nothing to cut; an empty optional means the packet mentions regions but could not
// be read or spliced, or is malformed UTF-16.
std::optional<std::vector<uint8_t>> remove_person_regions(std::span<const uint8_t> packet, const XmpCleanContext& ctx) {
    const std::vector<uint8_t> same(packet.begin(), packet.end());
    if (packet.size() < 2) return same;
    if (utf16_kind(packet) != Utf16::No) {
        // A UTF-16 packet is read as text like any other: its regions are judged, not let through.
        const Utf16 kind = utf16_kind(packet);
        bool bom = false;
        auto text = utf16_to_utf8(packet, kind, bom);
        if (!text) return std::nullopt;
        const std::span<const uint8_t> narrow(reinterpret_cast<const uint8_t*>(text->data()), text->size());
        auto cleaned = remove_person_regions(narrow, ctx);
        if (!cleaned) return std::nullopt;
        // When the text did not change, the original bytes are returned instead of a fresh
        // encoding of them.
        if (std::equal(cleaned->begin(), cleaned->end(), narrow.begin(), narrow.end())) return same;
        return utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(cleaned->data()), cleaned->size()), kind, bom);
    }
    if (!mentions_regions(packet)) return same;
    std::string_view all = as_text(packet);
    if (!core::utf8_valid(all)) return std::nullopt;
    std::string_view bom;
    // The mark is taken off before parsing so that the offsets of the nodes count from the start
    // of `all`, the string that splice cuts.
    if (all.starts_with("\xEF\xBB\xBF")) bom = all.substr(0, 3), all.remove_prefix(3);
    auto tree = parse_xmp_tree(all);
    if (!tree) return std::nullopt;
    std::vector<ListRef> lists;
    std::vector<const XmpNode*> chain;
    // `lists` points into `tree`, so the tree must stay alive and unchanged until the ranges have
    // been collected.
    for (const auto& n : *tree) collect_lists(n, chain, lists);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const auto& l : lists) {
        // Without usable dimensions in the packet, Mwg fractions are taken to refer to the stored
        // picture.
        std::vector<Frame> frames{Frame::Stored};
        if (l.schema == Schema::Mwg) {
            if (const XmpNode* dims = first_descendant(*l.container, kMwg, "AppliedToDimensions")) {
                const auto dn = description_nodes(*dims);
                const auto w = property_number(dn, kDim, "w"), h = property_number(dn, kDim, "h");
                if (w && h && *w > 0 && *h > 0) {
                    const double r = *w / *h, s = double(ctx.width) / ctx.height;
                    const double t = (ctx.orientation >= 5 && ctx.orientation <= 8) ? double(ctx.height) / ctx.width : s;
                    // Compares aspect ratios with a tolerance of about two percent, equal in both
                    // directions thanks to the logarithm. For 4000 by 3000 stored with orientation
                    // 6, recorded dimensions of 3000 by 4000 give r 0.75 against s 1.333 and t
                    // 0.75, so the frame is Displayed. When neither ratio fits, both frames are
                    // tried and a hit in either one counts.
                    if (std::fabs(std::log(r / s)) <= 0.02) frames = {Frame::Stored};
                    else if (std::fabs(std::log(r / t)) <= 0.02) frames = {Frame::Displayed};
                    else frames = {Frame::Stored, Frame::Displayed};
                }
            }
        }
        const auto items = region_items(*l.list);
        std::vector<const XmpNode*> removed;
        for (const XmpNode* item : items) {
            if (!names_someone(*item, l.schema)) continue;
            const auto boxes = region_position(*item, l.schema, frames, ctx);
            // A named region whose position is unknown is treated as a hit.
            bool go = !boxes;
            if (boxes)
                for (const auto& bx : *boxes)
                    if (box_hits(bx, ctx)) go = true;
            if (go) removed.push_back(item);
        }
        if (removed.empty()) continue;
        // When every item goes, the whole container is cut, so no empty list and no recorded
        // dimensions stay behind. Otherwise only the items themselves are cut.
        if (removed.size() == items.size()) ranges.emplace_back(l.container->start, l.container->end);
        else
            for (const XmpNode* r : removed) ranges.emplace_back(r->start, r->end);
    }
    if (ranges.empty()) return same;
    auto out = splice(bom, all, std::move(ranges));
    if (!out) return std::nullopt;
    return std::vector<uint8_t>(out->begin(), out->end());
}

// Pass1 must finish first: the offsets that remove_person_regions works with belong to the text it
// is given, here the output of pass1. Failure of either step gives an empty optional, not a
// half-cleaned packet.
std::optional<std::vector<uint8_t>> clean_xmp_packet(std::span<const uint8_t> packet, const XmpCleanContext& ctx) {
    if (const Utf16 kind = utf16_kind(packet); kind != Utf16::No) {
        // The byte-string tests cannot see words spelt in UTF-16: the packet is cleaned as
        // UTF-8 text and written back in its own encoding.
        bool bom = false;
        auto text = utf16_to_utf8(packet, kind, bom);
        if (!text) return std::nullopt;
        const std::span<const uint8_t> narrow(reinterpret_cast<const uint8_t*>(text->data()), text->size());
        auto cleaned = clean_xmp_packet(narrow, ctx);
        if (!cleaned) return std::nullopt;
        // Nothing was removed, so the packet is returned in its original bytes without being
        // encoded again.
        if (std::equal(cleaned->begin(), cleaned->end(), narrow.begin(), narrow.end()))
            return std::vector<uint8_t>(packet.begin(), packet.end());
        return utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(cleaned->data()), cleaned->size()), kind, bom);
    }
    // Without a mention of auxiliary images pass1 is skipped, and the region step sees the packet
    // as it came.
    if (!mentions_auxiliary_images(packet)) return remove_person_regions(packet, ctx);
    const std::string_view text = as_text(packet);
    if (!core::utf8_valid(text)) return std::nullopt;
    auto first = pass1(text);
    if (!first) return std::nullopt;
    return remove_person_regions(std::span(reinterpret_cast<const uint8_t*>(first->data()), first->size()), ctx);
}

}  // namespace redact
