// A flat OPC document (the add-in's WordOpenXML form) of numbered questions,
// each a stem paragraph and an answer tag line, for tests that need many.
#pragma once

#include <string>

namespace larkspan::test {

// `count` questions "1. 第1题 <stem_chars x's>" with "【答案】A".
inline std::string numbered_flat_opc(int count, size_t stem_chars = 20) {
  std::string paras;
  for (int i = 1; i <= count; ++i) {
    paras += "<w:p><w:r><w:t>" + std::to_string(i) + ". 第" + std::to_string(i) + "题 " +
             std::string(stem_chars, 'x') + "</w:t></w:r></w:p><w:p><w:r><w:t>【答案】A</w:t></w:r></w:p>";
  }
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<pkg:package xmlns:pkg="http://schemas.microsoft.com/office/2006/xmlPackage">)"
         R"(<pkg:part pkg:name="/word/document.xml" )"
         R"(pkg:contentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml">)"
         R"(<pkg:xmlData><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         paras + "</w:body></w:document></pkg:xmlData></pkg:part></pkg:package>";
}

}  // namespace larkspan::test
