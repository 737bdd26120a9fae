// Parse entry points: one Word document -> one ParseResult.
//
// parse_flat_opc reads a Flat OPC text (pkg:package of pkg:part elements, as
// the office suite returns a document's WordOpenXML); parse_docx_file reads a
// .docx package; parse_docx_bytes the bytes of one. Problems with the
// document are reported inside the result (errors: the first failed check;
// warnings: the splitter's remarks and the no-question warning), not thrown.
//
// parse_flat_opc refuses a text above max_input_mb MB (1 MB = 1048576 bytes
// of UTF-8, tested before parsing) and a body of more than max_body_elements
// direct children; parse_docx_file has no such limits (its archive reader
// caps what an archive may inflate to). parse_flat_opc lets a failure of the
// splitter reach its caller; parse_docx_file turns every ordinary error into
// an error message ("文件不存在: …", "文件格式错误: …", "内部错误: <kind>: …").
// No state; calls may run side by side.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "larkspan/opc/parsed_question.h"
#include "larkspan/opc/document_part.h"

namespace larkspan::opc {

struct FlatOpcOptions {
  bool strict_mode = false;
  bool require_number = false;
  std::string source_name = "word_open_xml";  // file_path becomes "<source_name>"
  double max_input_mb = 50.0;
  long long max_body_elements = 50000;
};

ParseResult parse_flat_opc(std::string_view flat_opc_xml, const FlatOpcOptions& options = {});

// `keep_tree`, when given, receives the document's tree instead of its being
// freed on return (freeing a large tree costs a caller that is about to end
// more than keeping it); it stays empty when the parse failed.
// `single_question` reads the whole body as one question (see QuestionSplitter).
ParseResult parse_docx_file(const std::filesystem::path& docx_path, bool strict_mode = false,
                            bool require_number = false, DocumentTree* keep_tree = nullptr,
                            bool single_question = false);

// Writes the bytes to <temp>/lp_upload_XXXXXX/<last component of filename>
// and parses that copy; the folder is removed afterwards. An empty last
// component is written as "unknown.docx". Throws when the copy cannot be
// written.
ParseResult parse_docx_bytes(std::string_view docx_bytes, const std::string& filename = "unknown.docx",
                             bool strict_mode = false, bool require_number = false);

// The no-question warnings of the two parsers.
std::string no_question_warning_flat();
std::string no_question_warning_docx();

}  // namespace larkspan::opc
