#!/usr/bin/env bash
# Load benchmark: the service against nginx serving the same documents, in one run.
# Installs nginx-light and wrk from Debian when missing, serves three documents
# (~2 KB, ~100 KB, ~2.4 MB) plain and gzip-compressed from nginx on loopback,
# and runs wrk against GET /quorvane?target=... and straight against nginx.
# Figures are printed as requests/s, p99 and the ratio to nginx (the limit).
#
#   bench/load/run.sh [BUILD_DIR]   (default: build; DURATION=20 CONNS="64 256")
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
duration=${DURATION:-20}
conns=${CONNS:-64 256}
nginx_port=8124

need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/quorvane-load.XXXXXX)
mkdir -p "$work/www/plain" "$work/www/gz" "$work/logs"
for doc in small:6 medium:280 large:6600; do
  name=${doc%%:*}; n=${doc##*:}
  "$here/gen_doc.sh" "$n" >"$work/www/plain/$name.xml"
  cp "$work/www/plain/$name.xml" "$work/www/gz/$name.xml"
  gzip -9 -k "$work/www/gz/$name.xml"
done

cat >"$work/nginx.conf" <<NGX
worker_processes 4;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    root $work/www;
    location /gz/ { gzip_static on; }
  }
}
NGX
mkdir -p "$work/tmp"
chmod -R a+rX "$work"  # nginx workers run as another user
ulimit -n 65536 || true
/usr/sbin/nginx -c "$work/nginx.conf"
"$build/service/quorvane" >/dev/null 2>"$work/logs/quorvane.err" &
qpid=$!
cleanup() { kill "$qpid" 2>/dev/null || true; /usr/sbin/nginx -c "$work/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
sleep 0.5

rss() { awk '/VmRSS/ {print $2/1024 " MiB"}' /proc/$qpid/status; }
threads() { awk '/Threads/ {print $2}' /proc/$qpid/status; }
echo "idle: rss $(rss), threads $(threads)"
for name in small medium large; do
  bytes=$(curl -s "http://127.0.0.1:8123/quorvane?target=http://127.0.0.1:$nginx_port/plain/$name.xml" | wc -c)
  gzbytes=$(curl -s "http://127.0.0.1:8123/quorvane?target=http://127.0.0.1:$nginx_port/gz/$name.xml" | wc -c)
  echo "$name: $(wc -c <"$work/www/plain/$name.xml") bytes of XML -> $bytes bytes of JSON ($gzbytes through gzip)"
  [ "$bytes" -gt 3 ] && [ "$bytes" = "$gzbytes" ] || { echo "unexpected answer for $name" >&2; exit 1; }
done

# run_wrk URL CONNS [HEADER]: prints "req/s p99 errors"
run_wrk() {
  local url=$1 c=$2 hdr=${3:-}
  local args=(-t4 -c"$c" -d"${duration}s" --latency --timeout 10s)
  [ -n "$hdr" ] && args+=(-H "$hdr")
  wrk -t4 -c"$c" -d3s ${hdr:+-H "$hdr"} "$url" >/dev/null 2>&1 || true  # warm-up
  local out; out=$(wrk "${args[@]}" "$url" 2>&1)
  local rps p99 errs
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  # connect/read/write/timeout socket errors plus non-2xx answers, as one number
  errs=$(awk '/Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10} /Non-2xx/ {n += $5} END {print n + 0}' <<<"$out")
  echo "$rps $p99 $errs"
}

printf '%-8s %-5s %5s %12s %9s %12s %8s %s\n' doc coding conns service p99 nginx ratio errors
for name in small medium large; do
  for coding in plain gz; do
    for c in $conns; do
      hdr=""; [ "$coding" = gz ] && hdr="Accept-Encoding: gzip"
      read -r srps sp99 serr <<<"$(run_wrk "http://127.0.0.1:8123/quorvane?target=http://127.0.0.1:$nginx_port/$coding/$name.xml" "$c")"
      read -r nrps _ _ <<<"$(run_wrk "http://127.0.0.1:$nginx_port/$coding/$name.xml" "$c" "$hdr")"
      ratio=$(awk -v a="$srps" -v b="$nrps" 'BEGIN { if (b > 0) printf "%.1f%%", 100 * a / b; else print "-" }')
      printf '%-8s %-5s %5s %12s %9s %12s %8s %s\n' "$name" "$coding" "$c" "$srps" "$sp99" "$nrps" "$ratio" "$serr"
    done
  done
done
echo "after: rss $(rss), threads $(threads)"
sleep 5
echo "after 5 s idle: rss $(rss), threads $(threads)"
