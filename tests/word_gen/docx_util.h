// Test helpers: reading a written .docx and running the independent readers.
#pragma once

#include <zip.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "larkspan/word_gen/records.h"
#include "support/temp_dir.h"

namespace larkspan::word_gen::testing {

#ifndef LARKSPAN_TEST_FIXTURES
#define LARKSPAN_TEST_FIXTURES "tests/fixtures"
#endif

// Joins with a slash, so name is given relative to the word_gen folder. The fallback root is a
// relative path and resolves only when the tests run from the directory that contains tests/.
inline std::string fixture(const std::string& name) {
  return std::string(LARKSPAN_TEST_FIXTURES) + "/word_gen/" + name;
}

// Entries of a ZIP archive in archive order: (name, bytes).
inline std::vector<std::pair<std::string, std::string>> read_zip(const std::filesystem::path& path) {
  std::vector<std::pair<std::string, std::string>> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  // An archive that cannot be opened gives the same empty list as one without entries, so a test
  // that expects content fails on its own lookup rather than here.
  if (!za) return out;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    std::string name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    std::string data;
    char buf[8192];
    zip_int64_t got;
    while ((got = zip_fread(f, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(got));
    zip_fclose(f);
    out.emplace_back(name, data);
  }
  // The archive was opened read-only, and discarding closes it without trying to write anything
  // back.
  zip_discard(za);
  return out;
}

// Returns the first match in archive order. A missing name gives an empty string, just as an entry
// with no bytes does; has_entry tells the two apart.
inline std::string entry(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& name) {
  for (const auto& [n, d] : entries) {
    if (n == name) return d;
  }
  return {};
}

inline bool has_entry(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& name) {
  for (const auto& [n, d] : entries) {
    if (n == name) return true;
  }
  return false;
}

// Runs a shell command; returns (exit status, standard output).
inline std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, out};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  // pclose returns a wait status, not the exit code, so the code has to be extracted. A command
  // that did not exit normally reports -1, the same value as a failed popen, but keeps the output
  // read so far.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Makes one single-quoted shell word. A quote inside closes the word, adds an escaped quote and
// opens it again: a'b becomes 'a'\''b'.
inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A paragraph fragment as Word import stores it (one element with its own declarations).
inline std::string para(const std::string& text) {
  // The text goes in unescaped, so a caller must pass valid XML content: a bare & or < would make
  // the fragment malformed.
  return "<w:p xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:r><w:t>" + text +
         "</w:t></w:r></w:p>";
}

inline QuestionItem item(const std::string& qid, const std::string& type, const std::string& stem,
                         const std::string& answer = "", const std::string& analysis = "") {
  QuestionItem q;
  // The two ids differ on purpose: qid 7 gives id b-7 and question_id 7, so a test can see which
  // one was used as a key.
  q.id = "b-" + qid;
  q.question_id = qid;
  q.question_type = type;
  q.stem_opc = stem;
  q.answer_opc = answer;
  q.analysis_opc = analysis;
  return q;
}

}  // namespace larkspan::word_gen::testing
