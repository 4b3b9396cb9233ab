#!/usr/bin/env bash
# Scale run: many slow fetches at once, thousands of idle connections under
# load, memory coming back, and callers that are slow themselves. Builds
# nothing; starts fault_target and the service (unless one listens on :8123).
#
#   bench/faults/scale.sh [BUILD_DIR]   (STEPS="burst hold slow"; CALLERS=2000;
#                                        IDLE=10000; WRK_S=12)
#   burst: CALLERS callers whose target trickles ~2 KB over 5 s, by 127.0.0.1 and
#          by "localhost": identical complete answers within 6 s, peak resident
#          at most 100 MiB, threads at most cores + 4.
#   hold:  IDLE idle keep-alive connections held through a wrk run of 256
#          connections on a small document: no errors, no dropped connections.
#   slow:  a request head sent one byte per second (server lets go at 20 s) and
#          a caller that never reads a large answer (60 s without progress).
#   After each step resident memory must be back to idle + 20 MiB within 5 s.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
steps=${STEPS:-burst hold slow}
callers=${CALLERS:-2000}
idle=${IDLE:-10000}
wrk_s=${WRK_S:-12}
source "$here/common.sh"
start_run scale "${1:-}"
client=$build/bench/faults/idle_conns
idle_rss=$(rss_mib)
max_threads=$(( $(nproc) + 4 ))
failed=0
verdict() { [ "$1" = 0 ] && echo PASS || { failed=1; echo FAIL; }; }

# Largest thread count while a step runs; the peak resident size comes from VmHWM.
sample_threads() {
  local max=0 t
  while [ ! -e "$work/stop" ] && alive; do
    t=$(threads); [ "${t:-0}" -gt "$max" ] && max=$t
    sleep 0.1
  done
  echo "$max" >"$work/threads.max"
}
begin_step() { rm -f "$work/stop"; reset_peak; sample_threads & sampler=$!; }
end_step() { touch "$work/stop"; wait "$sampler"; }

# (c) Resident memory back to idle + 20 MiB within 5 s of the end of a step.
settles() {
  local t0 r; t0=$(date +%s.%N)
  for _ in $(seq 50); do
    r=$(rss_mib)
    if [ "${r:-0}" -le $((idle_rss + 20)) ]; then
      printf '  %s settle: %s MiB after %.1fs (idle %s)\n' PASS "$r" "$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {print b - a}')" "$idle_rss"
      return
    fi
    sleep 0.1
  done
  failed=1
  printf '  FAIL settle: %s MiB after 5 s (idle %s, limit %s)\n' "$r" "$idle_rss" $((idle_rss + 20))
}

step_burst() {
  local host
  for host in 127.0.0.1 localhost; do
    begin_step
    local out rc
    out=$("$client" burst 127.0.0.1 8123 "$(urlenc "http://$host:$port/trickle?ms=5000")" "$callers" "$work/expect.trickle" 30)
    rc=$?
    end_step
    local peak th wall; peak=$(peak_mib) th=$(cat "$work/threads.max")
    wall=$(grep -o 'wall_s=[0-9.]*' <<<"$out" | cut -d= -f2)
    awk -v w="${wall:-99}" 'BEGIN {exit !(w <= 6)}' || rc=1
    [ "${peak:-0}" -le 100 ] || rc=1
    [ "${th:-0}" -le "$max_threads" ] || rc=1
    alive || rc=1
    printf '%s burst %s callers via %s: %s | peak %s MiB (<= 100), threads %s (<= %s)\n' \
      "$(verdict $rc)" "$callers" "$host" "$out" "$peak" "$th" "$max_threads"
    settles
  done
}

step_hold() {
  command -v wrk >/dev/null || { echo "SKIP hold: wrk is not installed (apt-get install wrk)"; return; }
  begin_step
  local hold_s=$((wrk_s + 30))
  "$client" hold 127.0.0.1 8123 /idle "$idle" "$hold_s" 0 >"$work/hold.out" 2>&1 &
  local hpid=$!
  for _ in $(seq 300); do grep -q '^ready' "$work/hold.out" && break; sleep 0.1; done
  local held_rss; held_rss=$(rss_mib)
  local wout; wout=$(wrk -t4 -c256 -d"${wrk_s}s" --timeout 10s "http://127.0.0.1:8123/quorvane?$(urlenc "http://127.0.0.1:$port/ok" | cut -d'?' -f2)" 2>&1)
  local loaded_rss; loaded_rss=$(rss_mib)
  kill -INT "$hpid" 2>/dev/null  # held through the whole wrk run: now report
  wait "$hpid"
  end_step
  local rps errs; rps=$(awk '/Requests\/sec/ {print $2}' <<<"$wout")
  errs=$(grep -E 'Socket errors|Non-2xx' <<<"$wout" | paste -sd';')
  local rc=0
  [ -z "$errs" ] && [ -n "$rps" ] || rc=1
  grep -q 'dropped=0 ' "$work/hold.out" || rc=1
  grep -q '^ready opened='"$idle"' failed=0' "$work/hold.out" || rc=1
  alive || rc=1
  printf '%s hold %s idle + wrk 256 conns %ss: wrk %s req/s, errors: %s | %s | rss idle-held %s MiB, under load %s MiB, peak %s MiB, threads %s\n' \
    "$(verdict $rc)" "$idle" "$wrk_s" "${rps:-?}" "${errs:-none}" "$(paste -sd' ' "$work/hold.out")" "$held_rss" "$loaded_rss" \
    "$(peak_mib)" "$(cat "$work/threads.max")"
  settles
}

# Seconds until the service no longer holds the connection from local port $1:
# once closed, its side is no longer "established" (an orphan still draining).
watch_server_side() {
  local lport=$1 limit=$2 t0; t0=$(date +%s)
  while [ $(( $(date +%s) - t0 )) -lt "$limit" ]; do
    [ -z "$(ss -tnH state established "( sport = :8123 and dport = :$lport )")" ] && break
    sleep 0.5
  done
  echo $(( $(date +%s) - t0 ))
}

step_slow() {
  begin_step
  "$client" slow-head 127.0.0.1 8123 "/quorvane?$(urlenc "http://127.0.0.1:$port/ok" | cut -d'?' -f2)" 45 >"$work/slowhead.out" &
  local spid_head=$!
  : >"$work/noread.out"
  "$client" no-read 127.0.0.1 8123 "/quorvane?$(urlenc "http://127.0.0.1:$port/big" | cut -d'?' -f2)" 80 >"$work/noread.out" &
  local spid_noread=$!
  local lport=""
  for _ in $(seq 50); do lport=$(awk -F= '/local_port/ {print $2}' "$work/noread.out"); [ -n "$lport" ] && break; sleep 0.1; done
  local held; held=$(watch_server_side "$lport" 90)
  wait "$spid_head" "$spid_noread"
  end_step
  local h; h=$(grep -o 'held_s=[0-9.]*' "$work/slowhead.out" | cut -d= -f2)
  local rc=0; awk -v h="${h:-0}" 'BEGIN {exit !(h >= 18 && h <= 25)}' || rc=1
  printf '%s slow head (1 byte/s): %s (deadline 20 s)\n' "$(verdict $rc)" "$(cat "$work/slowhead.out")"
  rc=0; [ "$held" -ge 55 ] && [ "$held" -le 75 ] || rc=1
  printf '%s never reads a ~35 MiB answer: service let go after %s s (deadline 60 s without progress); client then saw: %s\n' \
    "$(verdict $rc)" "$held" "$(grep -v local_port "$work/noread.out" | paste -sd' ')"
  settles
}

for s in $steps; do "step_$s"; done
echo "end: rss $(rss_mib) MiB, threads $(threads), service $(alive && echo up || echo DOWN)"
exit "$failed"
