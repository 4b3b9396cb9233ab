#!/usr/bin/env bash
# Flood run: CONC (64) calls of each memory-hungry hostile row at once (gzip
# bombs of spaces and of <b/>, a 1 GiB document, 10,000,000 open levels)
# while ordinary callers, BYSTANDERS (16) at a time, keep asking for a 2.4 MB
# catalogue (bench/load/gen_doc.sh 6600). Builds nothing: run scripts/build
# first. Starts fault_target and the service, afresh for each part, so no
# other service may listen on :8123.
#
#   bench/faults/flood.sh [BUILD_DIR]   (CONC=64 BYSTANDERS=16 PEAK_MIB=1331
#                                        ROWS="bomb-spaces bomb-elements huge deep-open"
#                                        ALONE=0 skips the parts with one row alone;
#                                        GUARD_MIB=4096 kills the service past that)
# Parts: each row alone, then all rows at once with the bystanders. Each part
# passes when the peak resident size (VmHWM) stays at or under PEAK_MIB, every
# hostile call is answered 200 with "" (no top-level element completes), every
# bystander gets 200 and the very bytes of a calm run, and afterwards the
# service is alive and serves /ok. Prints one PASS/FAIL line per part with the
# figures, and exits non-zero when any part failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
conc=${CONC:-64}
bystanders=${BYSTANDERS:-16}
peak_limit=${PEAK_MIB:-1331}   # 1.3 GiB
rows=${ROWS:-bomb-spaces bomb-elements huge deep-open}
source "$here/common.sh"
prepare() {
  "$root/bench/load/gen_doc.sh" 6600 >"$work/doc.xml"
  FT_DOC=$work/doc.xml
}
start_run flood "${1:-}"
[ "$started" = 1 ] || { echo "a service already listens on :8123: stop it first"; exit 1; }

quorvane "http://127.0.0.1:$port/doc" "$work/calm" 60
[ "$(cut -d' ' -f1 "$work/calm.meta")" = 200 ] && [ "$(head -c 12 "$work/calm.body")" = '{"catalog": ' ] ||
  { echo "calm run: $(cat "$work/calm.meta"), body $(head -c 60 "$work/calm.body")"; exit 1; }
echo "catalogue $(wc -c <"$work/doc.xml") bytes, its JSON $(wc -c <"$work/calm.body") bytes in $(cut -d' ' -f2 "$work/calm.meta") s when calm"

fresh_service() {
  kill "$guard_pid" 2>/dev/null
  kill "$spid" 2>/dev/null
  while kill -0 "$spid" 2>/dev/null; do sleep 0.1; done
  started=0
  start_service
  start_guard
}

# curl_all CONFIG MAX: one curl for every call in CONFIG, MAX at once; prints
# "OUTPUT STATUS SECONDS" per call.
curl_all() {
  curl -s --no-progress-meter --parallel --parallel-max "$2" --max-time 120 -K "$1" \
    -w '%{filename_effective} %{http_code} %{time_total}\n' 2>/dev/null
}

# Batches of 16 at a time, until the flood's curl is gone; each batch waits
# for its slowest call.
bystander_stream() {
  local flood_pid=$1 batch=0 i
  while kill -0 "$flood_pid" 2>/dev/null || [ "$batch" = 0 ]; do
    batch=$((batch + 1))
    for i in $(seq "$bystanders"); do
      printf 'url = "http://127.0.0.1:8123%s"\noutput = "%s/by.%s.%s"\n' \
        "$(urlenc "http://127.0.0.1:$port/doc")" "$work" "$batch" "$i"
    done >"$work/by.cfg"
    curl_all "$work/by.cfg" "$bystanders" >>"$work/by.meta"
  done
}

failed=0
# run_part NAME WITH_BYSTANDERS ROW...
run_part() {
  local name=$1 with=$2; shift 2
  local row i
  fresh_service
  rm -f "$work"/call.* "$work"/by.*
  for row in "$@"; do
    for i in $(seq "$conc"); do
      printf 'url = "http://127.0.0.1:8123%s&n=%s"\noutput = "%s/call.%s.%s"\n' \
        "$(urlenc "http://127.0.0.1:$port/$row")" "$i" "$work" "$row" "$i"
    done
  done >"$work/flood.cfg"
  local calls=$(($# * conc))
  reset_peak
  local t0; t0=$(date +%s.%N)
  curl_all "$work/flood.cfg" "$calls" >"$work/flood.meta" &
  local flood_pid=$!
  local by_pid=""
  if [ "$with" = 1 ]; then
    bystander_stream "$flood_pid" &
    by_pid=$!
  fi
  wait "$flood_pid"
  local wall; wall=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
  [ -n "$by_pid" ] && wait "$by_pid"
  local peak; peak=$(peak_mib)
  local why=""
  [ "${peak:-0}" -le "$peak_limit" ] || why="peak ${peak} MiB over ${peak_limit}"
  local answered; answered=$(awk '$2 == 200' "$work/flood.meta" | wc -l)
  [ "$answered" = "$calls" ] || why="${why:+$why; }$((calls - answered)) of $calls hostile calls not answered 200"
  local odd=0 f
  for f in "$work"/call.*; do [ "$(cat "$f")" = '""' ] || odd=$((odd + 1)); done
  [ "$odd" = 0 ] || why="${why:+$why; }$odd hostile answers not \"\""
  local slowest; slowest=$(awk '$3 > m {m = $3} END {printf "%.1f", m}' "$work/flood.meta")
  local by_note=""
  if [ "$with" = 1 ]; then
    local by_n by_same by_slow
    by_n=$(wc -l <"$work/by.meta")
    by_same=0
    while read -r f code _; do
      [ "$code" = 200 ] && cmp -s "$f" "$work/calm.body" && by_same=$((by_same + 1))
    done <"$work/by.meta"
    by_slow=$(awk '$3 > m {m = $3} END {printf "%.1f", m}' "$work/by.meta")
    [ "$by_n" -gt 0 ] && [ "$by_same" = "$by_n" ] || why="${why:+$why; }bystanders: $by_same of $by_n identical"
    by_note=" bystanders $by_same/$by_n identical (slowest ${by_slow}s)"
  fi
  if ! alive; then
    why="${why:+$why; }service died$([ -s "$work/guard.log" ] && echo " ($(tail -1 "$work/guard.log"))")"
  elif ! serves_ok; then
    why="${why:+$why; }/ok not served afterwards"
  fi
  [ -z "$why" ] || failed=1
  printf '%-4s %-40s x%-4s peak %5s MiB  wall %5ss  slowest %5ss%s %s\n' \
    "$([ -z "$why" ] && echo PASS || echo FAIL)" "$name" "$calls" "$peak" "$wall" "$slowest" "$by_note" "${why:+-- $why}"
}

if [ "${ALONE:-1}" = 1 ]; then
  for row in $rows; do run_part "$row" 0 "$row"; done
fi
# shellcheck disable=SC2086  # one argument per row
run_part "all rows + ${bystanders} bystanders at a time" 1 $rows
exit "$failed"
