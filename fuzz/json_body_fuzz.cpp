// libFuzzer target: arbitrary bytes as a request body read as JSON, then
// walked for path texts as every route's body is. Bad input fails only with
// ValueError (a 400 answer); a body that is read writes back as JSON text
// that reads as the same value (answers echo request values).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "larkspan/common/errors.h"
#include "larkspan/common/json.h"
#include "larkspan/common/logging.h"
#include "larkspan/http/envelope.h"
#include "larkspan/server/path_guard.h"

using namespace larkspan;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A refused body logs a warning per input: keep the run's output readable.
  logging::get_logger("larkspan.server")->set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Json body;
  try {
    body = server::parse_json_body(bytes);
  } catch (const ValueError&) {
    return 0;
  }
  try {
    server::check_body_paths(body);
  } catch (const ValueError&) {
  }
  for (const std::string& text : {dumps_utf8(body), dumps_ascii(body)})
    if (loads(text) != body) std::abort();
  return 0;
}
