#!/usr/bin/env bash
# Checks the Debian package as a teacher's machine would run it, without
# installing it: builds it (scripts/package.sh) unless a .deb is given,
# checks it with lintian (no error allowed) and desktop-file-validate, unpacks
# it into a temporary root (dpkg-deb -x) and runs the installed programs from
# there with HOME in a temporary folder. Before that, it checks that the
# package build asks for the build's Debian packages alone (none of the test
# tools, worked out by apt-get from empty package state) and waits for a
# held package manager lock. Then:
#   - no installed file names the folder the package was built in;
#   - every installed icon file is a PNG image of its size that gdk-pixbuf
#     reads;
#   - the server, started through its link in usr/bin, runs as an installed
#     program with its data folder in ~/.local/share/Larkspan, starts its
#     worker from its own folder for a preview and for an exam paper, and
#     serves /wps-addin/;
#   - the watchdog, started by its bare name from PATH, finds the server
#     beside it;
#   - the window under Xvfb starts from the installed layout, shows the
#     icon in every size (_NET_WM_ICON), writes the page's disk copy and
#     takes the page from it on a second start;
#   - nothing below the unpacked root changes.
# Usage: bash scripts/test-package.sh [path/to/larkspan_<version>_<arch>.deb]
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

T=$(mktemp -d "${TMPDIR:-/tmp}/larkspan-package.XXXXXX")
T=$(realpath "$T")
KEEP=()  # process groups this script started
cleanup() {
  local rc=$?
  for pg in "${KEEP[@]}"; do kill -TERM -- "-$pg" 2>/dev/null || true; done
  sleep 0.5
  for pg in "${KEEP[@]}"; do kill -KILL -- "-$pg" 2>/dev/null || true; done
  for pid in $(cat "$T/servers" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in $(cat "$T/servers" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  if [ $rc -ne 0 ]; then
    for f in "$T"/*.out; do [ -f "$f" ] && { echo "---- $f" >&2; tail -n 40 "$f" >&2; }; done
    echo "package test FAILED (files kept in $T)" >&2
  else
    rm -rf "$T"
  fi
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# ---- what the package build installs
step "the package build's Debian packages"
grep -q '^bash scripts/install-deps.sh --build' scripts/package.sh || fail "package.sh does not ask for the build's packages alone"
bash scripts/install-deps.sh --build --list | sort -u > "$T/deps.build"
bash scripts/install-deps.sh --list | sort -u > "$T/deps.all"
comm -13 "$T/deps.build" "$T/deps.all" > "$T/deps.test"
[ -s "$T/deps.build" ] && [ -s "$T/deps.test" ] || fail "install-deps.sh lists no build or no test packages"
if apt-cache show build-essential >/dev/null 2>&1; then
  # What apt-get would install for the build's list on a machine without any
  # package (empty dpkg state, the list as install-deps.sh installs it).
  : > "$T/empty-status"
  apt-get -s -o Dir::State::status="$T/empty-status" install --no-install-recommends \
    $(cat "$T/deps.build") > "$T/deps.sim" 2>&1 || fail "apt-get cannot resolve the build's packages: $(tail -n 3 "$T/deps.sim")"
  awk '/^Inst /{ print $2 }' "$T/deps.sim" | sort -u > "$T/deps.closure"
  [ -s "$T/deps.closure" ] || fail "apt-get simulated no installation for the build's packages"
  comm -12 "$T/deps.closure" "$T/deps.test" > "$T/deps.leak"
  [ ! -s "$T/deps.leak" ] || fail "the build's packages pull in test packages: $(tr '\n' ' ' < "$T/deps.leak")"
  echo "the build's $(wc -l < "$T/deps.build") packages install $(wc -l < "$T/deps.closure") from nothing, none of the $(wc -l < "$T/deps.test") test packages"
else
  echo "(no package lists: the build's dependency closure is not checked)"
fi
# A package manager run that holds the lock is waited for: a stand-in holds
# dpkg's front-end lock for 3 s (root alone may take it; skipped while a real
# run holds it).
if [ "$(id -u)" = 0 ]; then
  python3 -c '
import fcntl, os, sys, time
fd = os.open("/var/lib/dpkg/lock-frontend", os.O_RDWR)
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
except OSError:
    open(sys.argv[1], "w").write("busy")
    sys.exit(0)
open(sys.argv[1], "w").write("held")
time.sleep(3)
open(sys.argv[2], "w").write(repr(time.time()))
' "$T/lock.held" "$T/lock.released" &
  holder=$!
  for _ in $(seq 100); do [ -s "$T/lock.held" ] && break; sleep 0.05; done
  case "$(cat "$T/lock.held" 2>/dev/null)" in
    held)
      bash scripts/apt-get-when-free.sh --version > /dev/null 2> "$T/lock.out" ||
        fail "apt-get-when-free.sh failed: $(cat "$T/lock.out")"
      done_at=$(python3 -c 'import time; print(repr(time.time()))')
      wait "$holder"
      grep -qF "waiting for process $holder (python3) to release /var/lib/dpkg/lock-frontend" "$T/lock.out" ||
        fail "apt-get-when-free.sh did not say whom it waits for: $(cat "$T/lock.out")"
      python3 -c 'import sys; sys.exit(float(sys.argv[1]) < float(open(sys.argv[2]).read()))' \
        "$done_at" "$T/lock.released" || fail "apt-get ran while another run held the lock"
      echo "apt-get waited for the held lock" ;;
    busy) wait "$holder"; echo "(the package manager is at work: the lock wait is not checked)" ;;
    *) fail "could not take the package manager's lock for the wait check" ;;
  esac
fi

if [ $# -ge 1 ]; then
  DEB=$(realpath "$1")
else
  DEB=$(bash scripts/package.sh | tail -n 1)
fi
[ -f "$DEB" ] || fail "no package at $DEB"

# ---- the package itself
step "lintian $(basename "$DEB")"
lintian_rc=0
lintian --fail-on error "$DEB" > "$T/lintian.out" 2>&1 || lintian_rc=$?
grep -v 'running with root privileges' "$T/lintian.out" || true
[ "$lintian_rc" = 0 ] || fail "lintian reports errors (status $lintian_rc)"
dpkg-deb --info "$DEB" >/dev/null
case "$(dpkg-deb -f "$DEB" Depends)" in *libsqlite3*) ;; *) fail "no library dependencies in the control file" ;; esac

R=$T/root
mkdir -p "$R"
dpkg-deb -x "$DEB" "$R"
APP=$R/usr/lib/larkspan/bin
for f in larkspan-server larkspan-worker larkspan-plugin-worker larkspan-gui larkspan-watchdog; do
  [ -x "$APP/$f" ] || fail "$f missing in usr/lib/larkspan/bin"
done
for f in larkspan_pdf_render.so larkspan/plugin/manifest.schema.json \
         wps_addin/index.html wps_addin/plugin-page-token.js gui_frontend/index.html gui_frontend/icons_cache.json gui_frontend/lib/mathjax.js; do
  [ -f "$APP/$f" ] || fail "$f missing in usr/lib/larkspan/bin"
done
# The programs and everything beside them carry no path of the build machine.
for dir in "$SRC" "$(pwd -P)"; do
  if grep -rlF -- "$dir" "$R" > "$T/buildpath.list"; then
    fail "installed files name the build folder $dir: $(tr '\n' ' ' < "$T/buildpath.list")"
  fi
done
# The front end is installed encoded: no plain HTML in gui_frontend.
if grep -q '<html' "$APP/gui_frontend/index.html"; then fail "gui_frontend/index.html is not encoded"; fi
desktop-file-validate "$R/usr/share/applications/larkspan.desktop"
grep -q '^Name=澜岫题库$' "$R/usr/share/applications/larkspan.desktop" || fail "desktop entry without its Chinese name"
# The icon: the theme's files and the window's, PNG images of their size
# that gdk-pixbuf (the loader of GTK and of the desktops) reads.
ICON_SIZES="16 32 48 64 128 256"
for s in $ICON_SIZES; do
  for f in "$R/usr/share/icons/hicolor/${s}x$s/apps/larkspan.png" "$APP/images/larkspan_$s.png"; do
    [ -f "$f" ] || fail "icon ${s}x$s missing: $f"
    gdk-pixbuf-csource "$f" > "$T/icon.c" 2> "$T/icon.err" || fail "gdk-pixbuf cannot read $f: $(cat "$T/icon.err")"
    grep -q "width ($s) \*/" "$T/icon.c" && grep -q "height ($s) \*/" "$T/icon.c" || fail "$f is not ${s}x$s"
  done
done
# Nothing is written at install time: the package has no maintainer scripts.
dpkg-deb --ctrl-tarfile "$DEB" | tar -t > "$T/control.list"
if grep -Eq '(pre|post)(inst|rm)$' "$T/control.list"; then fail "the package has maintainer scripts"; fi

snapshot() { (cd "$R" && find . -printf '%p %y %s %m %T@\n' | LC_ALL=C sort); }
snapshot > "$T/root.before"

# ---- a teacher's session: an empty home, nothing else
H=$T/home
mkdir -p "$H" "$T/run" "$T/out"
chmod 700 "$T/run"
DATA=$H/.local/share/Larkspan
RUN=(env -i "PATH=$R/usr/bin:/usr/bin:/bin" "HOME=$H" "XDG_RUNTIME_DIR=$T/run" "TMPDIR=$T"
     LANG=C.UTF-8 LARKSPAN_UPDATE_URL=)
cd "$T"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_health() {  # port, seconds
  for _ in $(seq $(($2 * 5))); do
    curl -sf "http://127.0.0.1:$1/health" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}
json() {  # expression on the JSON document "d" read from stdin
  python3 -c 'import json, sys; d = json.load(sys.stdin); v = eval(sys.argv[1]); print(v if isinstance(v, str) else json.dumps(v, ensure_ascii=False))' "$1"
}
# The pid of whatever listens on a loopback port (a server that a program of
# ours started), recorded so that the clean-up ends it.
record_listener() {
  ss -ltnpH "sport = :$1" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 >> "$T/servers" || true
}

PORT=$(free_port)
API=http://127.0.0.1:$PORT
step "server from $R/usr/bin (port $PORT)"
setsid "${RUN[@]}" "$R/usr/bin/larkspan-server" --port "$PORT" > "$T/server.out" 2>&1 &
KEEP+=($!)
wait_health "$PORT" 60 || fail "the installed server did not answer /health"

step "bank, preview, import, basket, paper"
BANK=$(curl -sf -X POST "$API/api/banks/create" -H 'Content-Type: application/json' -d '{"name": "数学"}' | json 'd["data"]["path"]')
case "$BANK" in "$DATA"/data/banks/*) ;; *) fail "bank created at $BANK, not below $DATA/data/banks" ;; esac
[ -f "$BANK" ] || fail "no bank file at $BANK"
curl -sf -X POST "$API/api/questions/parse-docx" -H 'Content-Type: application/json' \
  -d "{\"path\": \"$SRC/tests/fixtures/e2e/tables_formulas.docx\"}" > "$T/preview.json"
[ "$(json 'd["success"]' < "$T/preview.json")" = true ] || fail "preview failed: $(head -c 300 "$T/preview.json")"
[ "$(json 'len(d["data"]["questions"])' < "$T/preview.json")" = 3 ] || fail "preview did not find the 3 questions"
grep -qF "Spawning worker: $APP/larkspan-worker " "$T/server.out" || fail "the server did not start the worker beside it"
python3 -c '
import json, sys
d = json.load(sys.stdin)["data"]
print(json.dumps({"db_path": sys.argv[1], "questions": d["questions"],
                  "media_map": d.get("media_map", {}), "rels_map": d.get("rels_map", {})}))
' "$BANK" < "$T/preview.json" > "$T/import.json"
curl -sf -X POST "$API/api/questions/batch-import" -H 'Content-Type: application/json' -d @"$T/import.json" \
  > "$T/imported.json" || fail "import refused"
[ "$(json 'd["success"]' < "$T/imported.json")" = true ] || fail "import failed: $(head -c 300 "$T/imported.json")"
curl -sf -G "$API/api/questions" --data-urlencode "db_path=$BANK" -d page_size=100 > "$T/list.json"
python3 -c '
import json, sys
for q in json.load(sys.stdin)["data"]["items"]:
    print(json.dumps({"question_id": q["id"], "source_db": sys.argv[1], "question_type": q["question_type"],
                      "content_opc": q["content_opc"], "answer_opc": q["answer_opc"],
                      "analysis_opc": q["analysis_opc"], "score": 5}, ensure_ascii=False))
' "$BANK" < "$T/list.json" > "$T/items.jsonl"
[ "$(wc -l < "$T/items.jsonl")" = 3 ] || fail "the bank does not list the 3 imported questions"
while read -r item; do
  added=$(curl -sf -X POST "$API/api/basket/add" -H 'Content-Type: application/json' -d "$item" | json 'd["success"]')
  [ "$added" = true ] || fail "basket add failed"
done < "$T/items.jsonl"
# The basket's own log line tells how the server runs and where its data is.
grep -qF "[试题篮诊断] data_dir=$DATA, is_frozen=True, LARKSPAN_DATA_DIR=(not set)" "$DATA/logs/server.log" ||
  fail "the server does not run as an installed program with its data in $DATA"
TASK=$(curl -sf -X POST "$API/api/exam/compose" -H 'Content-Type: application/json' \
  -d "{\"title\": \"单元测验\", \"include_analysis\": true, \"output_dir\": \"$T/out\"}" | json 'd["data"]["task_id"]')
STATUS=
for _ in $(seq 300); do
  curl -sf "$API/api/task/$TASK/status" > "$T/task.json" || true
  STATUS=$(json 'd["data"]["status"]' < "$T/task.json" 2>/dev/null || true)
  case "$STATUS" in done|failed|error|cancelled) break ;; esac
  sleep 0.2
done
[ "$STATUS" = done ] || fail "the paper task ended as '$STATUS': $(head -c 400 "$T/task.json")"
PAPER=$(json 'd["data"]["result"]["output_path"]' < "$T/task.json")
case "$PAPER" in "$T/out/单元测验_"*.docx) ;; *) fail "paper written to $PAPER" ;; esac
unzip -l "$PAPER" > "$T/paper.list" || fail "the paper is no ZIP archive"
grep -q 'word/document.xml' "$T/paper.list" || fail "the paper is no Word document"

step "/wps-addin/"
curl -sf -D "$T/addin.headers" "$API/wps-addin/" -o "$T/addin.html" || fail "/wps-addin/ not served"
grep -qi '^content-type: text/html' "$T/addin.headers" || fail "/wps-addin/ is not HTML"
cmp -s "$T/addin.html" "$APP/wps_addin/index.html" || fail "/wps-addin/ is not the installed index.html"

step "watchdog by its bare name"
"${RUN[@]}" larkspan-watchdog --once --port "$PORT" --no-status-server > "$T/watchdog.out" 2>&1 ||
  fail "the watchdog's check ended with status $?"
grep -qF "  Server: $APP/larkspan-server" "$T/watchdog.out" || fail "the watchdog did not find the server beside it"
grep -qF "  Data Dir: $DATA" "$T/watchdog.out" || fail "the watchdog's data folder is not $DATA"
grep -q 'Server: ✓' "$T/watchdog.out" || fail "the watchdog did not see the running server"
[ -f "$DATA/logs/watchdog.log" ] || fail "no watchdog log in $DATA/logs"
kill -TERM -- "-${KEEP[0]}"
wait "${KEEP[0]}" 2>/dev/null || true

step "window under Xvfb, twice"
: > "$T/display"
setsid xvfb-run -a -s "-screen 0 1024x768x24" sh -c "echo \"\$DISPLAY \$XAUTHORITY\" > '$T/display'; exec sleep 900" \
  > "$T/xvfb.out" 2>&1 &
KEEP+=($!)
for _ in $(seq 200); do [ -s "$T/display" ] && break; sleep 0.1; done
read -r DISPLAY_NAME XAUTH < "$T/display" || fail "Xvfb did not start"
GUI_PORT=$(free_port)
PW_PORT=$(free_port)
CACHE=$DATA/gui_html_cache.dat
run_window() {  # run number, log line that must appear
  local out=$T/gui$1.out
  setsid "${RUN[@]}" "DISPLAY=$DISPLAY_NAME" "XAUTHORITY=$XAUTH" GDK_BACKEND=x11 WAYLAND_DISPLAY= \
    LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 "LARKSPAN_PLUGIN_WORKER_PORT=$PW_PORT" \
    larkspan-gui --port "$GUI_PORT" > "$out" 2>&1 &
  local pg=$!
  KEEP+=($pg)
  local seen=
  for _ in $(seq 600); do
    if grep -q "$2" "$out" && grep -q '后台资源构建完成' "$out"; then seen=1; break; fi
    kill -0 "$pg" 2>/dev/null || break
    sleep 0.2
  done
  [ -n "$seen" ] || fail "window run $1: no '$2'"
  wait_health "$GUI_PORT" 60 || fail "window run $1: the server it starts did not answer"
  record_listener "$GUI_PORT"
  record_listener "$PW_PORT"
  if grep -q '无法找到 larkspan-server' "$out"; then fail "window run $1 did not find the server beside it"; fi
  # The window shows the installed icon in every size (the window manager's
  # _NET_WM_ICON), and its log reports no icon file it could not read.
  local want="" icons="" wid="" s
  for s in $ICON_SIZES; do want+="Icon ($s x $s): "; done
  for _ in $(seq 50); do
    wid=$(DISPLAY=$DISPLAY_NAME XAUTHORITY=$XAUTH xwininfo -root -tree |
      awk '/"澜岫题库": \("larkspan-gui"/ { print $1; exit }')
    if [ -n "$wid" ]; then
      icons=$(DISPLAY=$DISPLAY_NAME XAUTHORITY=$XAUTH xprop -len 4000000 -id "$wid" _NET_WM_ICON |
        grep -o 'Icon ([0-9]* x [0-9]*):' | tr '\n' ' ' || true)
      [ "$icons" = "$want" ] && break
    fi
    sleep 0.2
  done
  [ -n "$wid" ] || fail "window run $1: no window titled 澜岫题库 on the display"
  [ "$icons" = "$want" ] || fail "window run $1: the window's icon is '$icons', not '$want'"
  if grep -E '窗口图标文件无法读取|窗口图标未设置' "$out"; then fail "window run $1 could not read its icon"; fi
  # The first start has no server to adopt: it starts the one beside it.
  if [ "$1" = 1 ] && ! grep -qF "启动后端: $APP/larkspan-server " "$out"; then
    fail "window run 1 did not start the server beside it"
  fi
  kill -TERM -- "-$pg" 2>/dev/null || true
  wait "$pg" 2>/dev/null || true
}
run_window 1 'GUI HTML 重建'
[ -s "$CACHE" ] || fail "the first window start wrote no page copy at $CACHE"
cp "$CACHE" "$T/cache.first"
run_window 2 'GUI HTML 从磁盘缓存加载'
if grep -q 'GUI HTML 重建' "$T/gui2.out"; then fail "the second window start assembled the page again"; fi
cmp -s "$CACHE" "$T/cache.first" || fail "the page copy changed on the second start"

step "install folder untouched"
snapshot > "$T/root.after"
diff "$T/root.before" "$T/root.after" || fail "the programs wrote into their install folder"
echo "package test passed: $(basename "$DEB")"
