/*
 * Copies the registry's prefix tables into string pairs on first use and serves them to the
 * writer, while prefix detection and root building are passed straight on to the registry.
 * Registration with the element tree's serialiser takes each namespace name from lookup, which
 * reads the larger list.
 */
#include "larkspan/word_gen/ooxml_ns.h"

#include "larkspan/opc/namespaces.h"
#include "larkspan/word_gen/etree.h"

namespace larkspan::word_gen::ns {

namespace {
template <typename Table>
PrefixList to_list(const Table& table) {
  PrefixList out;
  for (const auto& e : table) out.emplace_back(std::string(e.prefix), std::string(e.uri));
  return out;
}
}  // namespace

const PrefixList& OOXML_NAMESPACES() {
  static const PrefixList m = to_list(opc::OOXML_NAMESPACES);
  return m;
}

const PrefixList& NSMAP() {
  static const PrefixList m = to_list(opc::NSMAP);
  return m;
}

// Returns a reference to static storage, valid after the call. An unknown prefix yields the shared
// empty string, which register_ns_for_et takes as a reason to skip it.
const std::string& lookup(std::string_view prefix) {
  static const std::string empty;
  for (const auto& [p, uri] : OOXML_NAMESPACES()) {
    if (p == prefix) return uri;
  }
  return empty;
}

std::set<std::string> detect_ns_prefixes_from_xml(std::string_view xml) { return opc::detect_ns_prefixes_from_xml(xml); }

std::string build_document_root_xml(std::string_view body_xml) { return opc::build_document_root_xml(body_xml); }

void register_ns_for_et(const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    const std::string& uri = lookup(p);
    if (!p.empty() && !uri.empty()) register_namespace_prefix(p, uri);
  }
}

void register_default_prefixes() {
  // The static's initialiser runs once, even with concurrent callers, so later calls register
  // nothing.
  static const bool done = [] {
    std::vector<std::string> first;
    for (const auto& [p, uri] : NSMAP()) first.push_back(p);
    register_ns_for_et(first);
    std::vector<std::string> rest;
    for (const auto& [p, uri] : OOXML_NAMESPACES()) rest.push_back(p);
    register_ns_for_et(rest);
    return true;
  }();
  (void)done;
}

}  // namespace larkspan::word_gen::ns
