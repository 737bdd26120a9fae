// The namespace names and prefix helpers the exam paper writer needs:
// the 25-prefix registry, the 17 prefixes registered first with the
// serialiser, prefix detection in fragment text and the document root text.
//
// The names come from the namespace registry (larkspan/opc/namespaces.h);
// the writer keeps its own element tree, so it registers the prefixes with
// that tree's serialiser.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan::word_gen::ns {

using PrefixList = std::vector<std::pair<std::string, std::string>>;

// Prefix -> namespace name, 25 entries in the registry's order.
const PrefixList& OOXML_NAMESPACES();
// Prefix -> namespace name, 17 entries in registration order.
const PrefixList& NSMAP();

// Namespace name of a registry prefix; empty when the registry lacks it.
const std::string& lookup(std::string_view prefix);

// The registry prefixes the text declares, uses on a name, or lists in a
// Requires / mc:Ignorable value. Works on any text and never fails.
std::set<std::string> detect_ns_prefixes_from_xml(std::string_view xml);

// "<w:document" + every registry declaration + mc:Ignorable + ">\n" + body + "\n</w:document>".
std::string build_document_root_xml(std::string_view body_xml);

// Registers each known prefix with the element-tree serialiser.
void register_ns_for_et(const std::vector<std::string>& prefixes);
// Registers the NSMAP prefixes, then every other registry prefix; done once
// before the first serialisation.
void register_default_prefixes();

}  // namespace larkspan::word_gen::ns
