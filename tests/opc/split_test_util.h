// Bodies written as lists of paragraph texts for the splitter tests.
#pragma once

#include <string>
#include <vector>

#include "larkspan/common/escape.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/xml.h"
#include "opc_test_util.h"

namespace larkspan::opc::splittest {

inline std::string escape(const std::string& s) { return escaped(s); }

// One paragraph per text; "|" splits a text into runs. A text that starts
// with "<" is taken as raw body XML.
inline std::string body_xml(const std::vector<std::string>& paragraphs) {
  std::string xml;
  for (const auto& p : paragraphs) {
    if (!p.empty() && p[0] == '<') {
      xml += p;
      continue;
    }
    xml += "<w:p>";
    size_t pos = 0;
    while (true) {
      size_t bar = p.find('|', pos);
      std::string run = p.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
      xml += "<w:r><w:t>" + escape(run) + "</w:t></w:r>";
      if (bar == std::string::npos) break;
      pos = bar + 1;
    }
    xml += "</w:p>";
  }
  return xml;
}

// The fragment of a paragraph of one plain run, as the serialiser writes it.
inline std::string body_fragment(const std::string& text) {
  return "<w:p xmlns:w=\"" + std::string(W_URI) + "\"><w:r><w:t>" + escape(text) + "</w:t></w:r></w:p>";
}

struct Body {
  XmlDocument doc;
  std::vector<xmlNode*> children;
};

inline Body parse_body(const std::vector<std::string>& paragraphs) {
  Body b;
  b.doc = XmlDocument::parse(testutil::w_document(body_xml(paragraphs)));
  b.children = element_children(first_child(b.doc.root(), W_URI, "body"));
  return b;
}

// Paragraphs written in one text, separated by " / ".
inline std::vector<std::string> paras(const std::string& listing) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t sep = listing.find(" / ", pos);
    out.push_back(listing.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos));
    if (sep == std::string::npos) break;
    pos = sep + 3;
  }
  return out;
}

}  // namespace larkspan::opc::splittest
