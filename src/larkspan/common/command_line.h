// Command-line parsing shared by the programs.
#pragma once

#include <optional>

#include <CLI/CLI.hpp>

namespace larkspan::cli {

// Parses argv into `app`. No value when the program should go on; otherwise
// the status to exit with: 0 after printing --help, 2 after printing a usage
// error (CLI11 prints both).
inline std::optional<int> parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  return std::nullopt;
}

}  // namespace larkspan::cli
