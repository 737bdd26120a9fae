#!/usr/bin/env bash
# GET /api/questions (page_size=20) on a bank of questions with formulas and
# images, through a real larkspan-server on loopback:
#  1. question_list_bench --make-bank builds the bank in a temporary folder
#     (20,000 questions unless a count is given; each stamped as an import
#     stamps it);
#  2. page 1 again and again, 8 connections (the answer memo);
#  3. pages walked once, at three depths of the bank (the first 1,000 pages,
#     1,000 pages from the middle, the last 1,000 pages; a bank of fewer than
#     3,000 pages is walked whole): wrk with 1 and with
#     8 connections, p50/p99 latency and requests/s (bench/question_list_pages.lua),
#     and 8 connections' throughput over one connection's;
#  4. the peer, in the same run: the same pages' statements (the count and
#     the page select with its offset, as the store wrote them before) run
#     warm by the sqlite3 shell, mean per page; the walk's p50 over it;
#  5. the in-process page cost (question_list_bench, Google Benchmark).
# Usage: bench/question_list_bench.sh [build folder] [question count] [seconds per wrk run]
# LARKSPAN_BENCH_BANK names a bank made earlier by --make-bank to use instead
# (left in place; the question count is then read from it).
# The server runs on an ephemeral loopback port with a temporary data folder;
# wrk's duration bounds each run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
COUNT="${2:-20000}"
SECS="${3:-8}"
cmake --build "$BUILD" --target larkspan-server question_list_bench -j6 >/dev/null
DATA="$(mktemp -d)"
if [[ -n "${LARKSPAN_BENCH_BANK:-}" ]]; then
  BANK="$LARKSPAN_BENCH_BANK"
  COUNT="$(sqlite3 "$BANK" 'SELECT COUNT(*) FROM questions')"
else
  BANK="$DATA/bench.lqbx"
  "$BUILD/bin/question_list_bench" --make-bank "$BANK" "$COUNT"
fi
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
"$BUILD/bin/larkspan-server" --port "$PORT" --data-dir "$DATA/home" >/dev/null 2>&1 &
SERVER=$!
trap 'kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; rm -rf "$DATA"' EXIT
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break
  sleep 0.05
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
DB="$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$BANK")"
URL="http://127.0.0.1:$PORT/api/questions?page=1&page_size=20&db_path=$DB"
curl -sf "$URL" | python3 -c 'import json,sys; d=json.load(sys.stdin)["data"]; print("total", d["total"], "items", len(d["items"]), "images", sum(1 for i in d["items"] if i.get("images")), "math", sum(1 for i in d["items"] if "<math" in i.get("content_mathml", "")))'
echo "== page 1 again and again, 8 connections, ${SECS} s"
wrk -t2 -c8 -d"${SECS}s" --latency "$URL" | grep -E "^ +(50|99)%|Requests/sec"

# 1,000 pages of 20 answers hold far more than the answer and rendering
# memos keep, so a walk that goes round them again still renders every page
# afresh. A bank of fewer than 3,000 pages is walked whole, as one depth.
LAST_PAGE=$(( (COUNT + 19) / 20 ))
PAGES=$(( LAST_PAGE < 1000 ? LAST_PAGE : 1000 ))
if (( LAST_PAGE < 3000 )); then
  DEPTHS=("all:1")
else
  DEPTHS=("first:1" "middle:$(( LAST_PAGE / 2 - PAGES / 2 ))" "last:$(( LAST_PAGE - PAGES + 1 ))")
fi
RESULTS="$DATA/results.txt"
: >"$RESULTS"
for depth in "${DEPTHS[@]}"; do
  name="${depth%%:*}"; first="${depth##*:}"
  for conns in 1 8; do
    out="$(LARKSPAN_BENCH_DB="$DB" LARKSPAN_BENCH_FIRST_PAGE="$first" LARKSPAN_BENCH_PAGES="$PAGES" \
      wrk -t$(( conns > 1 ? 2 : 1 )) -c"$conns" -d"${SECS}s" --latency -s bench/question_list_pages.lua \
      "http://127.0.0.1:$PORT")"
    echo "$name $first $conns $(echo "$out" | awk '/^ +50%/{p50=$2} /^ +99%/{p99=$2} /Requests\/sec/{rps=$2} END{print p50, p99, rps}')" >>"$RESULTS"
  done
done

# The peer: the statements of each walked page as the store wrote them
# before (a count and the page select with its offset), in one warm sqlite3
# shell, mean per page (the cost of one shell start taken off).
python3 - "$BANK" "$PAGES" "$RESULTS" <<'PY'
import re, subprocess, sys, time
bank, pages, results = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def page_sql(page):
    return ("SELECT COUNT(*) FROM questions q; SELECT q.*, (SELECT MAX(used_at) FROM question_usage "
            "WHERE question_id = q.id) AS last_used FROM questions q ORDER BY q.created_at DESC "
            f"LIMIT 20 OFFSET {(page - 1) * 20};\n")
def run(script):
    best = 1e9
    for _ in range(3):
        t = time.perf_counter()
        subprocess.run(["sqlite3", bank], input=script.encode(), stdout=subprocess.DEVNULL, check=True)
        best = min(best, time.perf_counter() - t)
    return best * 1000
def ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
rows = [l.split() for l in open(results) if l.strip()]
peer = {}
start = run("SELECT 1;\n")
for name, first, *_ in rows:
    if name in peer: continue
    n = min(pages, 200)
    script = "".join(page_sql(int(first) + i) for i in range(n))
    peer[name] = (run(script) - start) / n
print(f"{'depth':8} {'pages':>12} {'conns':>5} {'p50':>9} {'p99':>9} {'req/s':>9} {'8 vs 1':>7} {'warm SQL':>9} {'p50/SQL':>8}")
one = {}
for name, first, conns, p50, p99, rps in rows:
    if conns == "1": one[name] = float(rps)
    scale = f"{float(rps) / one[name]:.1f}x" if conns != "1" and name in one else ""
    last = int(first) + pages - 1
    print(f"{name:8} {first + '-' + str(last):>12} {conns:>5} {p50:>9} {p99:>9} {rps:>9} {scale:>7} "
          f"{peer[name]:8.3f}ms {ms(p50) / peer[name]:7.1f}x")
PY
kill "$SERVER"; wait "$SERVER" 2>/dev/null || true
echo "== in-process page cost"
LARKSPAN_BENCH_BANK="$BANK" "$BUILD/bin/question_list_bench" --benchmark_min_time=0.5
