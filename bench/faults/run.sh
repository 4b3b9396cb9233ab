#!/usr/bin/env bash
# Fault run: the service against a hostile target, one fault at a time, then
# CONC (64) of the same fault at once. Builds nothing: run scripts/build first.
# Starts fault_target on a free loopback port and the service unless one
# already listens on :8123 (then the failure lines on its stdout go unchecked).
#
#   bench/faults/run.sh [BUILD_DIR]   (SLOW=1 adds the 30 s deadline rows;
#                                      CONC=64, 0 skips the calls at once;
#                                      ONLY="reset huge" picks rows by name;
#                                      GUARD_MIB=4096 kills a service we started
#                                      past that resident size)
# Prints one PASS/FAIL line per row and exits non-zero when any row failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
conc=${CONC:-64}
source "$here/common.sh"
start_run faults "${1:-}"

# Rows: name | path | check | least s | most s | failure line expected (PORT is
# the target's) | flags: slow (only with SLOW=1), capped (peak at most 1.3 GiB),
# heavy (time not judged when many run at once: they share the cores).
rows=(
  'silent|/silent|empty|29|35|Error sending HTTP request: Get "http://127.0.0.1:PORT/silent": |slow'
  'stall-body|/stall-body|completed|29|35||slow'
  'reset|/reset|completed|0|5||'
  'short|/short|completed|0|5||'
  'gzip-truncated|/gzip-truncated|completed|0|5||'
  'gzip-corrupt|/gzip-corrupt|completed|0|5||'
  'bomb-spaces|/bomb-spaces|bare|0|5||capped heavy'
  'bomb-elements|/bomb-elements|bare|0|5||capped heavy'
  'huge|/huge|bare|0|5||capped heavy'
  'deep-closed|/deep-closed|deep_closed|0|1||heavy'
  'deep-open|/deep-open|bare|0|10||heavy'
  'many-attributes|/many-attributes|answered|0|2||heavy'
  'long-name|/long-name|answered|0|2||heavy'
  'loop|/loop|empty|0|5|Error sending HTTP request: Get "/loop": stopped after 10 redirects|'
  'to-file|/to-file|empty|0|5|Error sending HTTP request: Get "file:///etc/passwd": unsupported protocol scheme "file"|'
  'to-ftp|/to-ftp|empty|0|5|Error sending HTTP request: Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp"|'
)
capped_peak_mib=1331   # 1.3 GiB

# Each check reads $out.body and $out.meta; it prints why it failed, or nothing.
show_body() { if [ -s "$out.body" ]; then echo "body '$(head -c "${1:-120}" "$out.body" | tr '\n' ' ')'"; else echo "body empty"; fi; }
body_is() { [ "$(cat "$out.body")" = "$1" ] || show_body; }
status_is() { [ "$(cut -d' ' -f1 "$out.meta")" = "$1" ] || echo "status $(cut -d' ' -f1 "$out.meta")"; }
check_empty() { status_is 200; body_is ""; }
check_bare() { status_is 200; body_is '""'; }
check_completed() {
  status_is 200
  case "$(cat "$out.body")" in
    '{"done": "1", "also": "2"}' | '{"also": "2", "done": "1"}') ;;
    *) show_body ;;
  esac
}
check_deep_closed() { status_is 200; cmp -s "$out.body" "$work/expect.deep-closed" || echo "body $(wc -c <"$out.body") bytes, not the full JSON"; }
check_answered() {
  status_is 200
  case "$(head -c 2 "$out.body")" in '""' | '{"') ;; *) show_body 80 ;; esac
}

failed=0
restart_if_dead() {
  alive && return 0
  echo "    service died$([ -s "$work/guard.log" ] && echo " ($(tail -1 "$work/guard.log"))"); stderr tail: $(tail -3 "$work/service.err" 2>/dev/null | tr '\n' ' ')"
  [ "$started" = 1 ] || { echo "not ours to restart: stopping"; exit 1; }
  started=0; start_service; start_guard
}

# run_row N NAME PATH CHECK LEAST MOST LINE FLAGS: N calls at once, then the verdict.
run_row() {
  local n=$1 name=$2 path=$3 check=$4 least=$5 most=$6 line=${7//PORT/$port} flags=$8
  local lines_before; lines_before=$(wc -l <"$work/service.out" 2>/dev/null || echo 0)
  local before; before=$(rss_mib)  # what earlier rows left behind is in the peak too
  reset_peak
  local t0; t0=$(date +%s.%N)
  # Meanwhile another caller must be served as usual.
  ( sleep 0.3; quorvane "http://127.0.0.1:$port/ok" "$work/during" 10 ) &
  local during_pid=$!
  # One curl for all N calls (process start-up on a busy machine would blur the timing);
  # "n" only tells the calls apart.
  rm -f "$work"/call.*
  curl -s --no-progress-meter --parallel --parallel-max "$n" --max-time $((most + 60)) -o "$work/call.#1.body" \
    -w '%{url} %{http_code} %{time_total}\n' "http://127.0.0.1:8123$(urlenc "http://127.0.0.1:$port$path")&n=[1-$n]" |
    while read -r url code secs; do echo "$code $secs" >"$work/call.${url##*n=}.meta"; done
  wait "$during_pid"
  local wall; wall=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
  sleep 0.2  # the access-log line follows the answer
  local peak; peak=$(peak_mib)
  tail -n +"$((lines_before + 1))" "$work/service.out" >"$work/new.out" 2>/dev/null || : >"$work/new.out"
  local why="" i
  for i in $(seq "$n"); do  # a call curl could not finish at all
    [ -e "$work/call.$i.meta" ] || echo "000 0" >"$work/call.$i.meta"
    [ -e "$work/call.$i.body" ] || : >"$work/call.$i.body"
  done
  local slowest; slowest=$(cat "$work"/call.*.meta | awk '$2 > m {m = $2} END {printf "%.2f", m}')
  # Check one call of each distinct (status, body): forks are slow on a busy machine.
  local reps; reps=$({ md5sum "$work"/call.*.body; awk '{print "S", FILENAME, $1}' "$work"/call.*.meta; } |
    awk '$1 == "S" {sub(/\.meta$/, "", $2); st[$2] = $3; next}
         {sub(/\.body$/, "", $2); h[$2] = $1}
         END {for (f in h) if (!seen[h[f] " " st[f]]++) print f}')
  for out in $reps; do
    local w; w=$("check_$check" | paste -sd';')
    [ -n "$w" ] && why="${out##*/}: $w" && break
  done
  if [ "$n" = 1 ] || [[ $flags != *heavy* ]]; then
    awk -v t="$slowest" -v lo="$least" -v hi="$most" 'BEGIN {exit !(t >= lo && t <= hi)}' ||
      why="${why:+$why; }took ${slowest}s, not within ${least}-${most}s"
  fi
  if [ "$n" = 1 ] && [[ $flags == *capped* ]] && [ "${peak:-0}" -gt "$capped_peak_mib" ]; then
    why="${why:+$why; }peak ${peak} MiB"
  fi
  local during; during=$(cut -d' ' -f2 "$work/during.meta")
  if [ "$(cut -d' ' -f1 "$work/during.meta")" != 200 ] || ! cmp -s "$work/during.body" "$work/expect.ok"; then
    why="${why:+$why; }/ok meanwhile: $(cat "$work/during.meta")"
  elif [ "$n" = 1 ] && awk -v t="$during" 'BEGIN {exit !(t > 2)}'; then
    why="${why:+$why; }/ok meanwhile took ${during}s"
  fi
  local lines; lines=$(grep -c 'Error .* HTTP request:' "$work/new.out")
  if [ "$started" = 1 ]; then  # failure lines: one per call where expected, none elsewhere
    if [ -n "$line" ]; then
      [ "$(grep -cF -- "$line" "$work/new.out")" -ge "$n" ] || why="${why:+$why; }expected $n lines with: $line; got: $(grep -m1 'Error' "$work/new.out")"
    elif grep -q "Error.*127\.0\.0\.1:$port" "$work/new.out"; then  # others may call :8123 too
      why="${why:+$why; }unexpected: $(grep -m1 "Error.*127\.0\.0\.1:$port" "$work/new.out")"
    fi
  fi
  alive || why="${why:+$why; }service died"
  restart_if_dead
  serves_ok || why="${why:+$why; }/ok not served afterwards"
  [ -z "$why" ] || failed=1
  printf '%-4s %-16s x%-3s slowest %6ss wall %6ss rss %5s peak %5s MiB fail-lines %3s ok-meanwhile %5ss %s\n' \
    "$([ -z "$why" ] && echo PASS || echo FAIL)" "$name" "$n" "$slowest" "$wall" "$before" "$peak" "$lines" \
    "$(printf '%.2f' "$during")" "${why:+-- $why}"
}

for n in 1 "$conc"; do
  [ "$n" -gt 0 ] || continue
  echo "== $n at once"
  for row in "${rows[@]}"; do
    IFS='|' read -r name path check least most line flags <<<"$row"
    [ -z "${ONLY:-}" ] || [[ " $ONLY " == *" $name "* ]] || continue
    if [[ $flags == *slow* ]] && [ "${SLOW:-0}" != 1 ]; then
      printf '%-4s %-16s x%-3s (SLOW=1 to run)\n' SKIP "$name" "$n"
      continue
    fi
    run_row "$n" "$name" "$path" "$check" "$least" "$most" "$line" "$flags"
  done
done
sleep 5
echo "after the run and 5 s idle: rss $(rss_mib) MiB, threads $(threads)"
[ -s "$work/service.err" ] && echo "service stderr (last lines):" && tail -5 "$work/service.err"
exit "$failed"
