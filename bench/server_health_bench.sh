#!/usr/bin/env bash
# /health throughput and latency of larkspan-server on loopback:
#  1. wrk, 32 connections, 10 s, on /health;
#  2. /health latency while 50 connections hold requests that wait
#     (server_health_bench, Google Benchmark).
# Usage: bench/server_health_bench.sh [build folder]   (default: build)
# The server runs on an ephemeral loopback port with a temporary data folder.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
cmake --build "$BUILD" --target larkspan-server server_health_bench -j6 >/dev/null
DATA="$(mktemp -d)"
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
"$BUILD/bin/larkspan-server" --port "$PORT" --data-dir "$DATA" >/dev/null 2>&1 &
SERVER=$!
trap 'kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; rm -rf "$DATA"' EXIT
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break
  sleep 0.05
done
echo "== wrk: /health, 32 connections, 10 s"
wrk -t4 -c32 -d10s --latency "http://127.0.0.1:$PORT/health"
kill "$SERVER"; wait "$SERVER" 2>/dev/null || true
echo "== /health while 50 connections hold waiting requests"
"$BUILD/bin/server_health_bench"
