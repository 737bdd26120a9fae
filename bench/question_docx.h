// Word documents of numbered questions for benchmarks, made by pandoc from
// generated Markdown: formulas in stems and answers, a picture in every
// tenth question (and in the first when there are fewer than ten), section
// headings, and answer / difficulty / knowledge point / analysis lines.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "png_file.h"

namespace larkspan::bench {

// Writes `<dir>/<stem>.docx` with `questions` questions; each picture is a
// PNG of picture_px x picture_px pixels. Exits the program when pandoc fails.
inline std::filesystem::path make_question_docx(const std::filesystem::path& dir, const std::string& stem,
                                                int questions, int picture_px = 2) {
  std::ostringstream md;
  const char* sections[] = {"一、选择题", "二、填空题", "三、解答题"};
  const int per_section = (questions + 2) / 3;
  for (int i = 1; i <= questions; ++i) {
    if ((i - 1) % per_section == 0) md << sections[(i - 1) / per_section] << "\n\n";
    md << i << "\\. 已知 $f(x)=x^" << (i % 7 + 2) << "+\\frac{" << i << "}{x+1}$，求 $f(" << i % 10
       << ")$ 的值（　　）\n\n";
    md << "A．$" << i << "$　B．$\\sqrt{" << i << "}$　C．$" << i + 1 << "$　D．$" << i * 2 << "$\n\n";
    if (i % 10 == 0 || (questions < 10 && i == 1)) {
      const std::string png = stem + "_p" + std::to_string(i) + ".png";
      write_png(dir / png, i, picture_px, picture_px);
      md << "![图" << i << "](" << png << ")\n\n";
    }
    md << "【答案】" << "ABCD"[i % 4] << "\n\n";
    md << "【难度】" << (i % 3 == 0 ? "难" : "中") << "\n\n";
    md << "【知识点】函数求值\n\n";
    md << "【解析】代入得 $f(" << i % 10 << ")=" << i << "$，故选 " << "ABCD"[i % 4] << "。\n\n";
  }
  std::ofstream(dir / (stem + ".md")) << md.str();
  const std::string cmd = "cd '" + dir.string() + "' && pandoc '" + stem + ".md' -o '" + stem + ".docx'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "pandoc failed\n");
    std::exit(1);
  }
  return dir / (stem + ".docx");
}

}  // namespace larkspan::bench
