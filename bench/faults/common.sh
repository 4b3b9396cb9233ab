# Shared by the fault scripts (sourced after setting $here): the fault target,
# the service, memory. start_run sets $root, $build, $work, $port (the
# target's), $spid (the service's) and $started (1 when this run started the
# service, so its stdout is in $work/service.out).

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true   # thousands of connections on each side
ft_pid="" spid="" started=0 guard_pid=""

# FT_DOC names a file the target also serves, at /doc.
start_target() {
  "$build/bench/faults/fault_target" 0 "${FT_THREADS:-2}" ${FT_DOC:+"$FT_DOC"} >"$work/target.out" 2>&1 &
  ft_pid=$!
  for _ in $(seq 50); do grep -q listening "$work/target.out" 2>/dev/null && break; sleep 0.1; done
  port=$(awk '/listening on/ {print $3}' "$work/target.out")
  [ -n "$port" ] || { echo "fault_target did not start"; exit 1; }
}

service_pid() { ss -ltnpH 'sport = :8123' | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2; }

# Line-buffered, so failure lines are in service.out when the row ends.
start_service() {
  spid=$(service_pid)
  if [ -n "$spid" ]; then
    echo "service already running (pid $spid): its stdout is not ours, failure lines go unchecked"
    return
  fi
  stdbuf -oL "$build/service/quorvane" >>"$work/service.out" 2>>"$work/service.err" &
  spid=$! started=1
  for _ in $(seq 50); do
    [ -n "$(service_pid)" ] && return
    kill -0 "$spid" 2>/dev/null || break
    sleep 0.1
  done
  echo "service did not listen on :8123 (pid $spid $(kill -0 "$spid" 2>/dev/null && echo alive || echo exited))"
  exit 1
}

alive() { kill -0 "$spid" 2>/dev/null; }
status_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$spid/status" 2>/dev/null || echo 0; }
rss_mib() { awk '{printf "%.0f", $1 / 1024}' <<<"$(status_kb VmRSS)"; }
threads() { status_kb Threads; }
# Peak since the last reset_peak (writing 5 to clear_refs resets VmHWM).
reset_peak() { echo 5 >"/proc/$spid/clear_refs" 2>/dev/null || true; }
peak_mib() { awk '{printf "%.0f", $1 / 1024}' <<<"$(status_kb VmHWM)"; }

# A service we started is stopped before it takes the machine: others share it.
start_guard() {
  [ "$started" = 1 ] || return 0
  local limit_kb=$(( ${GUARD_MIB:-4096} * 1024 ))
  ( while kill -0 "$spid" 2>/dev/null; do
      local r; r=$(awk '$1 == "VmRSS:" {print $2}' "/proc/$spid/status" 2>/dev/null || echo 0)
      if [ "${r:-0}" -gt "$limit_kb" ]; then
        echo "guard: service at $((r / 1024)) MiB, over ${GUARD_MIB:-4096} MiB: killed" >>"$work/guard.log"
        kill -9 "$spid"; break
      fi
      sleep 0.1
    done ) &
  guard_pid=$!
}

stop_all() {
  [ -n "$guard_pid" ] && kill "$guard_pid" 2>/dev/null
  [ "$started" = 1 ] && [ -n "$spid" ] && kill "$spid" 2>/dev/null
  [ -n "$ft_pid" ] && kill "$ft_pid" 2>/dev/null
  wait 2>/dev/null
}

# quorvane TARGET_URL OUT_PREFIX [MAX_S]: one call; writes OUT.body and OUT.meta ("status seconds").
quorvane() {
  curl -s -G --data-urlencode "target=$1" -o "$2.body" -w '%{http_code} %{time_total}\n' \
    --max-time "${3:-60}" "http://127.0.0.1:8123/quorvane" >"$2.meta" 2>/dev/null || true
  [ -s "$2.meta" ] || echo "000 0" >"$2.meta"
}

# urlenc TARGET_URL: "/quorvane?target=..." with the target percent-encoded.
urlenc() {
  local s=$1 out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in [a-zA-Z0-9.~_-]) out+=$c ;; *) printf -v c '%%%02X' "'$c"; out+=$c ;; esac
  done
  echo "/quorvane?target=$out"
}

# Serves /ok correctly right now?
serves_ok() {
  quorvane "http://127.0.0.1:$port/ok" "$work/okcheck" 5
  [ "$(cut -d' ' -f1 "$work/okcheck.meta")" = 200 ] && cmp -s "$work/okcheck.body" "$work/expect.ok"
}

fetch_expectations() {
  for name in ok trickle deep-closed; do
    curl -s -o "$work/expect.$name" "http://127.0.0.1:$port/expect/$name"
  done
}

# start_run NAME [BUILD_DIR]: the start every fault script shares. A function
# `prepare`, when the script defines one, runs once $work exists and before
# the target starts.
start_run() {
  root=$(cd "$here/../.." && pwd)
  build=$(cd "${2:-$root/build}" && pwd)
  work=$(mktemp -d "/tmp/quorvane-$1.XXXXXX")
  trap 'stop_all; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
  if declare -F prepare >/dev/null; then prepare; fi
  start_target
  start_service
  start_guard
  fetch_expectations
  echo "fault_target on :$port, service pid $spid (rss $(rss_mib) MiB, $(threads) threads, $(nproc) cores), work $work"
}
