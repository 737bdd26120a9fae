// How the parts of a package are compressed: deflate streams made in pieces
// on several threads read back as the part's own bytes, pictures that are
// compressed already go into the archive stored, and a large paper (its
// questions parsed on several threads) is still a sound archive with its
// questions in order for independent readers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "larkspan/word_gen/deflate_parts.h"
#include "larkspan/word_gen/exam_paper.h"
#include "docx_util.h"

namespace larkspan::word_gen {
namespace {

using testing::fixture;
using testing::item;
using testing::para;
using testing::quote;
using testing::run;

// Inflates a raw deflate stream; "<bad stream>" when it is not one complete stream.
std::string inflated(const std::string& stream) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return "<bad stream>";
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<bad stream>";
}

uint32_t crc_of(const std::string& s) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// Text like a paper's main part: paragraphs that repeat with small changes.
std::string paper_like(size_t size) {
  std::string out;
  for (int i = 0; out.size() < size; ++i) {
    out += "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>第" + std::to_string(i) + "题：已知函数 f(x)=x²+" +
           std::to_string(i * 7 % 13) + "，求其最大值。</w:t></w:r></w:p>";
  }
  out.resize(size);
  return out;
}

std::string noise(size_t size) {
  std::mt19937 rng(11);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

TEST(DeflateParts, PiecesJoinIntoTheSameBytesOnAnyNumberOfThreads) {
  const size_t piece = kDeflatePiece;
  const std::vector<std::string> parts = {
      "",
      "x",
      paper_like(piece - 1),
      paper_like(piece),
      paper_like(piece + 1),
      paper_like(3 * piece + 4097),
      noise(2 * piece + 5),  // no match anywhere: stored blocks inside the stream
      paper_like(piece) + noise(piece / 2) + paper_like(piece),
  };
  std::vector<std::string_view> views(parts.begin(), parts.end());
  const std::vector<PreparedPart> one = prepare_parts(views, 1);
  const std::vector<PreparedPart> four = prepare_parts(views, 4);
  ASSERT_EQ(one.size(), parts.size());
  ASSERT_EQ(four.size(), parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE("part " + std::to_string(i) + ", " + std::to_string(parts[i].size()) + " bytes");
    EXPECT_FALSE(four[i].stored);
    EXPECT_EQ(four[i].size, parts[i].size());
    EXPECT_EQ(four[i].crc, crc_of(parts[i]));
    EXPECT_TRUE(inflated(four[i].data) == parts[i]);
    EXPECT_TRUE(four[i].data == one[i].data);  // the same stream whatever the threads
  }
  // The pieces start from their forerunner's window: a long repetitive part
  // packs as well as in one pass (within a few bytes per piece).
  const std::string& big = parts[5];
  uLongf single = compressBound(static_cast<uLong>(big.size()));
  std::string buf(single, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(buf.data()), &single, reinterpret_cast<const Bytef*>(big.data()),
                     static_cast<uLong>(big.size())),
            Z_OK);
  EXPECT_LT(four[5].data.size(), single + 64);
}

TEST(DeflateParts, PicturesAreStoredUnlessDeflateShrinksThem) {
  struct Case {
    const char* what;
    std::string bytes;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"tiny PNG", test::read_file(fixture("dot.png")), true},
      {"PNG of noise packed tightly", test::read_file(fixture("noise.png")), true},
      {"PNG packed loosely", test::read_file(fixture("page.png")), false},
      {"JPEG of a white page", test::read_file(fixture("page.jpg")), false},
      {"JPEG signature before noise", "\xFF\xD8\xFF\xE0" + noise(40000), true},
      {"GIF signature before noise", "GIF89a" + noise(3000), true},
      {"WebP signature before noise", std::string("RIFF\x10\x27\0\0WEBPVP8 ", 16) + noise(10000), true},
      {"noise without a picture signature", noise(40000), false},
      {"XML that begins like no picture", paper_like(5000), false},
  };
  std::vector<std::string_view> views;
  for (const Case& c : cases) views.push_back(c.bytes);
  const std::vector<PreparedPart> prepared = prepare_parts(views, 4);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_GT(cases[i].bytes.size(), 20u);
    EXPECT_EQ(prepared[i].stored, cases[i].stored);
    if (!prepared[i].stored) {
      EXPECT_TRUE(inflated(prepared[i].data) == cases[i].bytes);
      EXPECT_EQ(prepared[i].crc, crc_of(cases[i].bytes));
    }
  }
}

// The entries of an archive with their compression methods.
std::map<std::string, std::pair<std::string, uint16_t>> entries_with_methods(const std::string& path) {
  std::map<std::string, std::pair<std::string, uint16_t>> out;
  for (auto& [name, bytes] : testing::read_zip(path)) out[name].first = std::move(bytes);
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return {};
  for (auto& [name, entry] : out) {
    zip_stat_t st;
    if (zip_stat(za, name.c_str(), 0, &st) == 0) entry.second = st.comp_method;
  }
  zip_discard(za);
  return out;
}

TEST(DeflateParts, PaperKeepsPicturesByteForByteStoredOrDeflatedAndReadsSound) {
  test::TempDir dir;
  const std::string dot = test::read_file(fixture("dot.png"));
  const std::string tight = test::read_file(fixture("noise.png"));
  const std::string loose = test::read_file(fixture("page.png"));
  const std::string page_jpeg = test::read_file(fixture("page.jpg"));
  const std::string ns = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";
  auto picture = [&](const std::string& rid) {
    return "<w:p " + ns + "><w:r><w:drawing><a:blip r:embed=\"" + rid + "\"/></w:drawing></w:r></w:p>";
  };
  // Enough questions that the main part spans several pieces.
  std::vector<QuestionItem> items;
  QuestionMediaCache cache;
  for (int i = 0; i < 700; ++i) {
    const std::string qid = "q" + std::to_string(i);
    std::string stem = para("已知函数 f(x)=x²+" + std::to_string(i) + "，求其在区间上的最大值与最小值。");
    if (i < 4) stem += picture("rId5");
    items.push_back(item(qid, "choice", stem, para("答案：B"), para("解析：由导数可知单调。")));
  }
  cache["q0"].set("rId5", {"dot.png", dot});
  cache["q1"].set("rId5", {"noise.png", tight});
  cache["q2"].set("rId5", {"page.png", loose});
  cache["q3"].set("rId5", {"page.jpg", page_jpeg});
  ExamConfig cfg;
  cfg.title = "期末考试";
  auto r = generate_exam_paper(items, (dir.path() / "paper.docx").string(), cfg, {}, {}, cache);
  ASSERT_TRUE(r.success) << r.errors[0];
  ASSERT_EQ(r.media_files_copied, 4);

  auto entries = entries_with_methods(r.output_path);
  ASSERT_TRUE(entries.count("word/document.xml"));
  EXPECT_GT(entries["word/document.xml"].first.size(), 3 * kDeflatePiece);
  // Each picture under its stored name: same bytes, and stored when deflate gains nothing.
  std::map<std::string, std::pair<const std::string*, uint16_t>> pictures;
  for (const auto& [name, entry] : entries) {
    if (name.rfind("word/media/", 0) != 0) {
      EXPECT_EQ(entry.second, ZIP_CM_DEFLATE) << name;
      continue;
    }
    for (const auto* want : {&dot, &tight, &loose, &page_jpeg}) {
      if (entry.first == *want) pictures[name] = {want, entry.second};
    }
  }
  ASSERT_EQ(pictures.size(), 4u) << "every picture comes out byte for byte";
  for (const auto& [name, found] : pictures) {
    const bool compressible = found.first == &loose || found.first == &page_jpeg;
    EXPECT_EQ(found.second, compressible ? ZIP_CM_DEFLATE : ZIP_CM_STORE) << name;
  }
  // An independent reader checks every entry's checksum and length.
  auto [rc, out] = run("unzip -tq " + quote(r.output_path) + " 2>&1");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  auto [prc, text] = run("pandoc -f docx -t plain --wrap=none " + quote(r.output_path) + " 2>&1");
  ASSERT_EQ(prc, 0) << text;
  // Questions parsed on several threads still come in basket order.
  size_t at = 0;
  for (int i = 0; i < 700; ++i) {
    const size_t found = text.find("f(x)=x²+" + std::to_string(i) + "，", at);
    ASSERT_NE(found, std::string::npos) << "question " << i << " missing or out of order";
    at = found;
  }
  EXPECT_NE(text.find("700．【答案】答案：B", at), std::string::npos);
}

}  // namespace
}  // namespace larkspan::word_gen
