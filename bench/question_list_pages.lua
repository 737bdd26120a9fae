-- wrk script: each request asks for another page of the question list, so
-- every page is rendered afresh at least once: pages FIRST .. FIRST+COUNT-1
-- in turn, then again. The bank path comes from LARKSPAN_BENCH_DB
-- (percent-encoded); LARKSPAN_BENCH_FIRST_PAGE (default 1) and
-- LARKSPAN_BENCH_PAGES (default 1000) choose the pages.
local db = os.getenv("LARKSPAN_BENCH_DB") or ""
local first = tonumber(os.getenv("LARKSPAN_BENCH_FIRST_PAGE") or "1")
local pages = tonumber(os.getenv("LARKSPAN_BENCH_PAGES") or "1000")
local n = 0
request = function()
  local page = first + (n % pages)
  n = n + 1
  return wrk.format("GET", "/api/questions?page=" .. page .. "&page_size=20&db_path=" .. db)
end
