#!/usr/bin/env bash
# GET /api/questions?page=1&page_size=20 on a bank of 20,000 questions with
# formulas and images, through a real larkspan-server on loopback:
#  1. question_list_bench --make-bank builds the bank in a temporary folder;
#  2. wrk, 8 connections, 15 s, --latency (requests/s and the p99 latency),
#     first on page 1 again and again, then on pages 1..1000 in turn
#     (bench/question_list_pages.lua), so that pages are rendered afresh;
#  3. the same page query (count and page select) run warm by the sqlite3
#     shell, against the mean latency of one connection asking for page 1:
#     the same-run ratio of the whole request to its query;
#  4. the in-process page cost (question_list_bench, Google Benchmark).
# Usage: bench/question_list_bench.sh [build folder] [question count]
# The server runs on an ephemeral loopback port with a temporary data folder;
# wrk's duration bounds the run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
COUNT="${2:-20000}"
cmake --build "$BUILD" --target larkspan-server question_list_bench -j6 >/dev/null
DATA="$(mktemp -d)"
BANK="$DATA/bench.lqbx"
"$BUILD/bin/question_list_bench" --make-bank "$BANK" "$COUNT"
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
"$BUILD/bin/larkspan-server" --port "$PORT" --data-dir "$DATA/home" >/dev/null 2>&1 &
SERVER=$!
trap 'kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; rm -rf "$DATA"' EXIT
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break
  sleep 0.05
done
DB="$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$BANK")"
URL="http://127.0.0.1:$PORT/api/questions?page=1&page_size=20&db_path=$DB"
curl -sf "$URL" | python3 -c 'import json,sys; d=json.load(sys.stdin)["data"]; print("total", d["total"], "items", len(d["items"]), "images", sum(1 for i in d["items"] if i.get("images")), "math", sum(1 for i in d["items"] if "<math" in i.get("content_mathml", "")))'
echo "== wrk: $COUNT questions, page_size=20, 8 connections, 15 s"
wrk -t2 -c8 -d15s --latency "$URL"
echo "== wrk: $COUNT questions, pages 1..1000 in turn, page_size=20, 8 connections, 15 s"
LARKSPAN_BENCH_DB="$DB" wrk -t2 -c8 -d15s --latency -s bench/question_list_pages.lua "http://127.0.0.1:$PORT"
echo "== one connection, page 1, 10 s (mean latency against the warm query)"
ONE="$(wrk -t1 -c1 -d10s --latency "$URL")"
echo "$ONE"
# The statements the page runs, as the store writes them for page 1.
PAGE_SQL="SELECT COUNT(*) FROM questions q; SELECT q.*, (SELECT MAX(used_at) FROM question_usage WHERE question_id = q.id) AS last_used FROM questions q ORDER BY q.created_at DESC LIMIT 20 OFFSET 0;"
warm_ms() {  # mean ms of one run of the page statements, over $1 runs in one shell
  python3 - "$BANK" "$1" "$PAGE_SQL" <<'PY'
import subprocess, sys, time
bank, n, sql = sys.argv[1], int(sys.argv[2]), sys.argv[3]
script = (sql + "\n") * n
best = 1e9
for _ in range(3):
    t = time.perf_counter()
    subprocess.run(["sqlite3", bank], input=script.encode(), stdout=subprocess.DEVNULL, check=True)
    best = min(best, time.perf_counter() - t)
print(best * 1000)
PY
}
ONE_RUN="$(warm_ms 1)"
MANY_RUNS="$(warm_ms 201)"
python3 - "$ONE_RUN" "$MANY_RUNS" "$ONE" <<'PY'
import re, sys
one, many, wrk_out = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
query_ms = (many - one) / 200
m = re.search(r"Latency\s+([\d.]+)(us|ms|s)", wrk_out)
scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}
page_ms = float(m.group(1)) * scale[m.group(2)]
print(f"warm sqlite3 page query: {query_ms:.3f} ms; one-connection page latency: {page_ms:.3f} ms "
      f"-> {page_ms / query_ms:.1f}x the warm query")
PY
# The store's own page query (list_questions, in process) against the same warm query.
STORE_MS="$(LARKSPAN_BENCH_BANK="$BANK" "$BUILD/bin/question_list_bench" --benchmark_filter='BM_QueryOnly$' \
  --benchmark_min_time=0.5 --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[b["time_unit"]])')"
python3 - "$ONE_RUN" "$MANY_RUNS" "$STORE_MS" <<'PY'
import sys
one, many, store = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
query_ms = (many - one) / 200
print(f"store page query (list_questions): {store:.3f} ms -> {store / query_ms:.2f}x the warm sqlite3 query")
PY
kill "$SERVER"; wait "$SERVER" 2>/dev/null || true
echo "== in-process page cost"
LARKSPAN_BENCH_BANK="$BANK" "$BUILD/bin/question_list_bench" --benchmark_min_time=0.5
