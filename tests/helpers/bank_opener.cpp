// A child program for the tests of the search table's background fill: opens
// a bank once with the store's migrating open, as any program of ours does,
// so that its search table is filled on the background thread, then waits.
//
//   bank_opener <bank> <rows per step> <pause ms> <seconds>
//       prints "opened" once the open returned, then returns from main after
//       <seconds> (the fill may still be under way: it must stop cleanly), or
//       is killed before.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "larkspan/db/search_fill.h"
#include "larkspan/db/store.h"

using namespace larkspan;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bank_opener <bank> <rows per step> <pause ms> <seconds>\n");
    return 2;
  }
  try {
    db::detail::SearchFillTiming timing = db::detail::search_fill_timing();
    timing.rows = std::atoll(argv[2]);
    timing.pause = std::chrono::milliseconds(std::atoll(argv[3]));
    db::detail::set_search_fill_timing(timing);
    db::detail::get_conn(argv[1]).close();
    std::printf("opened\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(std::atof(argv[4]) * 1000)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bank_opener: %s\n", e.what());
    return 1;
  }
  return 0;
}
