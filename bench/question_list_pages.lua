-- wrk script: each request asks for another page of the question list, so
-- every page is rendered afresh at least once (pages 1..1000 in turn).
-- The bank path comes from the environment variable LARKSPAN_BENCH_DB (percent-encoded).
local db = os.getenv("LARKSPAN_BENCH_DB") or ""
local n = 0
request = function()
  n = n + 1
  local page = (n % 1000) + 1
  return wrk.format("GET", "/api/questions?page=" .. page .. "&page_size=20&db_path=" .. db)
end
