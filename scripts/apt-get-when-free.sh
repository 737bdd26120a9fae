#!/usr/bin/env bash
# Runs apt-get with the given arguments once no other package manager run
# (apt, dpkg, unattended-upgrades, a software centre) holds the package
# manager's locks: it waits while one of them is held, says whom it waits
# for, and runs apt-get with a lock time-out of its own for the moment
# between the look and apt-get's own locking. A run that still fails while
# a lock is held again is repeated after the wait (at most three runs).
# Gives up after an hour of waiting.
# Usage, as root: bash scripts/apt-get-when-free.sh <apt-get arguments>
set -euo pipefail

LOCKS=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)
LIMIT=3600  # seconds of waiting in all

# "<lock file> <pid>" of a held lock, or nothing (status 1). dpkg and apt
# lock with fcntl: the kernel lists every such lock in /proc/locks as
# "<n>: POSIX ADVISORY WRITE <pid> <major>:<minor>:<inode> <start> <end>",
# device numbers in hex; a waiting process's line has "->" after the number.
lock_holder() {
  local f major minor inode key pid
  for f in "${LOCKS[@]}"; do
    read -r major minor inode < <(stat -c '%Hd %Ld %i' "$f" 2>/dev/null) || continue
    key=$(printf '%02x:%02x:%s' "$major" "$minor" "$inode")
    pid=$(awk -v k="$key" '$2 != "->" && $6 == k { print $5; exit }' /proc/locks)
    if [ -n "$pid" ]; then
      echo "$f $pid"
      return 0
    fi
  done
  return 1
}

waited=0
wait_for_locks() {
  local held f pid name
  while held=$(lock_holder); do
    read -r f pid <<< "$held"
    name=$(cat "/proc/$pid/comm" 2>/dev/null || echo "?")
    if [ "$waited" -ge "$LIMIT" ]; then
      echo "apt-get-when-free: $f is still held by process $pid ($name) after ${LIMIT}s; giving up" >&2
      return 1
    fi
    if [ $((waited % 60)) = 0 ]; then
      echo "apt-get-when-free: waiting for process $pid ($name) to release $f..." >&2
    fi
    sleep 2
    waited=$((waited + 2))
  done
}

for run in 1 2 3; do
  wait_for_locks
  rc=0
  apt-get -o DPkg::Lock::Timeout=$((LIMIT - waited > 60 ? LIMIT - waited : 60)) "$@" || rc=$?
  if [ "$rc" = 0 ] || [ "$run" = 3 ] || ! lock_holder >/dev/null; then exit "$rc"; fi
done
