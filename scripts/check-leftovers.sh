#!/usr/bin/env bash
# Fails when a program built in one of the given build folders of this
# checkout is still running after the tests: every test ends the processes it
# starts. Only processes whose executable lies below those folders count
# (other checkouts on the machine run their own suites at the same time).
# A process that is just ending gets a few seconds; each one still running
# then is reported (pid, parent, command line) and ended by its pid.
# Usage: bash scripts/check-leftovers.sh build [build-asan ...]
set -uo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: $0 <build folder>..." >&2; exit 2; }
folders=()
for f in "$@"; do
  [ -d "$f" ] && folders+=("$(cd "$f" && pwd -P)/")
done
[ ${#folders[@]} -gt 0 ] || exit 0

# Ids of our user's processes whose executable lies below one of the folders.
ours() {
  local dir exe f
  find /proc -mindepth 2 -maxdepth 2 -name exe -printf '%h %l\n' 2>/dev/null |
    while read -r dir exe; do
      exe=${exe% (deleted)}
      for f in "${folders[@]}"; do
        case "$exe" in "$f"*) echo "${dir#/proc/}"; break ;; esac
      done
    done
}

left=$(ours)
for _ in $(seq 50); do
  [ -z "$left" ] && break
  sleep 0.2
  left=$(ours)
done
[ -z "$left" ] && { echo "no program of this build left running"; exit 0; }

echo "programs of this build left running after the tests:" >&2
for pid in $left; do
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null || echo '?')
  ppid=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo '?')
  args=$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null || true)
  echo "  pid $pid (parent $ppid): $exe  [$args]" >&2
done
for pid in $(ours); do kill -KILL "$pid" 2>/dev/null || true; done
echo "ended them; a test that starts a program must end it" >&2
exit 1
