#include "larkspan/opc/document_part.h"

#include "larkspan/opc/revisions.h"

#include <optional>
#include <string>

#include "larkspan/opc/markup_scan.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/parallel.h"

namespace larkspan::opc {

namespace {

constexpr size_t kMinPieceBytes = 256 * 1024;  // smaller texts are parsed whole

// Where the body's content lies in the text, with the start tags a piece is
// wrapped in.
struct BodyCut {
  std::string_view root_start, body_start;  // the raw start tags
  std::string_view root_name, body_name;    // their names as written
  size_t content_begin = 0, content_end = 0;
  std::vector<size_t> child_starts;  // where each element child of the body begins
};

std::string_view tag_name(std::string_view tag) {
  size_t i = 1;
  while (i < tag.size() && tag[i] != ' ' && tag[i] != '\t' && tag[i] != '\r' && tag[i] != '\n' && tag[i] != '/' &&
         tag[i] != '>')
    ++i;
  return tag.substr(1, i - 1);
}

bool is_body_name(std::string_view qname) {
  size_t colon = qname.find(':');
  return (colon == std::string_view::npos ? qname : qname.substr(colon + 1)) == "body";
}

// A walk over the markup: comments, CDATA sections and processing
// instructions are skipped whole, quoted attribute values are stepped over.
// No value when anything stops the cut: a document type declaration, markup
// left open, not exactly one body below the root.
std::optional<BodyCut> find_body(std::string_view text) {
  BodyCut cut;
  int depth = 0;
  int bodies = 0;
  bool in_body = false;
  size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    std::string_view rest = text.substr(pos);
    auto skip_to = [&](std::string_view end) {
      size_t e = text.find(end, pos);
      if (e == std::string_view::npos) return false;
      pos = e + end.size();
      return true;
    };
    if (rest.starts_with("<!--")) {
      if (!skip_to("-->")) return std::nullopt;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      if (!skip_to("]]>")) return std::nullopt;
      continue;
    }
    if (rest.starts_with("<?")) {
      if (!skip_to("?>")) return std::nullopt;
      continue;
    }
    if (rest.starts_with("<!")) return std::nullopt;  // a document type declaration: parsed whole
    // A start or end tag, up to its '>' outside quotes.
    const size_t i = markup_tag_end(text, pos);
    if (i == std::string_view::npos) return std::nullopt;
    std::string_view tag = text.substr(pos, i + 1 - pos);
    const size_t tag_begin = pos;
    pos = i + 1;
    if (tag.starts_with("</")) {
      --depth;
      if (in_body && depth == 1) {
        cut.content_end = tag_begin;
        in_body = false;
      }
      continue;
    }
    const bool empty = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    if (depth == 0) {
      if (!cut.root_start.empty() || empty) return std::nullopt;
      cut.root_start = tag;
      cut.root_name = tag_name(tag);
    } else if (depth == 1 && is_body_name(tag_name(tag))) {
      if (++bodies > 1 || empty) return std::nullopt;
      cut.body_start = tag;
      cut.body_name = tag_name(tag);
      cut.content_begin = pos;
      in_body = true;
    } else if (depth == 2 && in_body) {
      cut.child_starts.push_back(tag_begin);
    }
    if (!empty) ++depth;
  }
  if (bodies != 1 || in_body || depth != 0 || cut.content_end < cut.content_begin) return std::nullopt;
  return cut;
}

bool utf8_document(const XmlDocument& doc) {
  const xmlChar* enc = doc.get()->encoding;
  if (!enc) return true;
  std::string e(reinterpret_cast<const char*>(enc));
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e == "utf-8" || e == "utf8";
}

std::optional<DocumentTree> parse_in_pieces(std::string_view text, const ParseOptions& options) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t wanted = std::min({cores, kMaxThreads, text.size() / kMinPieceBytes});
  if (wanted <= 1) return std::nullopt;
  if (!(text.starts_with("<") || text.starts_with("\xEF\xBB\xBF"))) return std::nullopt;  // ASCII-compatible only
  auto cut = find_body(text);
  if (!cut || cut->child_starts.size() < wanted) return std::nullopt;

  DocumentTree tree;
  std::string rest;
  rest.reserve(cut->content_begin + (text.size() - cut->content_end));
  rest.append(text.substr(0, cut->content_begin));
  rest.append(text.substr(cut->content_end));
  try {
    tree.document = XmlDocument::parse(rest, options);
  } catch (const XmlParseError&) {
    return std::nullopt;
  }
  if (!utf8_document(tree.document)) return std::nullopt;
  xmlNode* body = first_child(tree.document.root(), W_URI, "body");
  if (!body || !element_children(body).empty()) return std::nullopt;

  const size_t n = cut->child_starts.size();
  std::vector<std::string_view> texts(wanted);
  for (size_t b = 0; b < wanted; ++b) {
    const size_t from = b == 0 ? cut->content_begin : cut->child_starts[n * b / wanted];
    const size_t to = b + 1 == wanted ? cut->content_end : cut->child_starts[n * (b + 1) / wanted];
    texts[b] = text.substr(from, to - from);
  }
  tree.pieces.resize(wanted);
  std::vector<char> failed(wanted, 0);
  for_each_index(
      wanted,
      [&](size_t b) {
        std::string piece;
        piece.reserve(cut->root_start.size() + cut->body_start.size() + texts[b].size() + cut->root_name.size() +
                      cut->body_name.size() + 8);
        piece.append(cut->root_start).append(cut->body_start).append(texts[b]);
        piece.append("</").append(cut->body_name).append("></").append(cut->root_name).append(">");
        try {
          tree.pieces[b] = XmlDocument::parse(piece, options);
        } catch (const XmlParseError&) {
          failed[b] = 1;
        }
      },
      1);
  for (char f : failed)
    if (f) return std::nullopt;
  return tree;
}

}  // namespace

std::vector<xmlNode*> DocumentTree::body_children() const {
  if (pieces.empty()) return element_children(first_child(document.root(), W_URI, "body"));
  std::vector<xmlNode*> out;
  for (const XmlDocument& piece : pieces) {
    std::vector<xmlNode*> part = element_children(first_child(piece.root(), W_URI, "body"));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

DocumentTree parse_document_part(std::string_view text) {
  // A document with tracked changes is read as Word shows it with every
  // change accepted; that tree is edited, so it is not parsed read-only.
  const bool revisions = may_hold_revisions(text);
  const ParseOptions options{.huge = true, .read_only = !revisions};
  DocumentTree tree;
  if (auto pieces = parse_in_pieces(text, options)) {
    tree = std::move(*pieces);
  } else {
    tree.document = XmlDocument::parse(text, options);
  }
  if (revisions) {
    accept_revisions(first_child(tree.document.root(), W_URI, "body"));
    for (const XmlDocument& piece : tree.pieces) accept_revisions(first_child(piece.root(), W_URI, "body"));
  }
  return tree;
}

}  // namespace larkspan::opc
