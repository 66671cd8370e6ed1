#!/usr/bin/env bash
# Offline demonstration: makes a small payload and its torrent, starts opentracker and a seeding
# Brindle on 127.0.0.1, each in a folder of its own, then downloads the torrent with a second
# Brindle in another root (on 127.0.0.2) and shows its progress to the end. Everything it started
# is stopped by process id when it ends, also on Ctrl-C. Nothing leaves this machine.
#
#   scripts/demo.sh              uses build/brindle (BRINDLE=path chooses another)
set -euo pipefail
cd "$(dirname "$0")/.."
brindle="${BRINDLE:-build/brindle}"
if [ ! -x "$brindle" ]; then
  echo "demo: $brindle is not built; run scripts/build.sh first" >&2
  exit 2
fi
if ! command -v opentracker >/dev/null; then
  echo "demo: needs opentracker; install it with: apt-get install opentracker (or run scripts/setup.sh)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/brindle-demo.XXXXXX")
pids=()
ok=0

# running PID: the process exists and has not ended (an ended child stays a zombie until waited for).
running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

stop_all() {
  # Newest first: the leecher, the seed, the tracker. SIGTERM, then SIGKILL after 15 s.
  local i pid n
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    if running "$pid"; then
      kill -TERM "$pid" 2>/dev/null || true
      for ((n = 0; n < 150; n++)); do
        running "$pid" || break
        sleep 0.1
      done
      running "$pid" && kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null || true
  done
  if [ "$ok" = 1 ]; then
    rm -rf "$work"
  else
    echo "demo: logs and files kept in $work"
  fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$1"
}

# wait_for SECONDS WHAT COMMAND...: polls COMMAND every 0.2 s for at most SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  while ((SECONDS < deadline)); do
    "$@" && return 0
    sleep 0.2
  done
  echo "demo: gave up waiting for $what" >&2
  return 1
}

# must_run PID WHAT: ends the demo when a program it needs has exited.
must_run() {
  running "$1" && return 0
  echo "demo: $2 exited early; see its log in $work" >&2
  exit 1
}

listening() { must_run "${pids[-1]}" opentracker && (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }
ended() { ! running "$1"; }

seeded() {
  must_run "${pids[-1]}" "the seeding Brindle"
  # opentracker's scrape counts the peers that announced a complete copy.
  python3 - "$tracker_port" "$info_hash" <<'EOF'
import re, sys, urllib.parse, urllib.request
port, info_hash = sys.argv[1], bytes.fromhex(sys.argv[2])
url = "http://127.0.0.1:%s/scrape?info_hash=%s" % (port, urllib.parse.quote_from_bytes(info_hash))
try:
    body = urllib.request.urlopen(url, timeout=2).read()
except OSError:
    sys.exit(1)
sys.exit(0 if re.search(rb"8:completei[1-9]", body) else 1)
EOF
}

# 1. The payload: a few files of odd sizes, one of them empty, and its torrent.
name="Brindle demo"
payload="$work/payload/$name"
mkdir -p "$payload/pictures"
head -c 2500000 /dev/urandom > "$payload/pictures/sunrise.raw"
head -c 3333333 /dev/urandom > "$payload/pictures/sunset.raw"
head -c 777 /dev/urandom > "$payload/notes.bin"
printf 'Seeded and downloaded by Brindle on this machine.\n' > "$payload/README.txt"
: > "$payload/empty.txt"
tracker_port=$(free_port 127.0.0.1)
torrent="$work/payload/$name.torrent"
info_hash=$(python3 scripts/make_torrent.py --piece-length 65536 \
  --announce "http://127.0.0.1:$tracker_port/announce" -o "$torrent" "$payload")
echo "demo: payload \"$name\" ($(du -sh "$payload" | cut -f1)), info hash $info_hash"

# 2. opentracker on 127.0.0.1, serving only this torrent.
mkdir -m 755 "$work/tracker"
echo "$info_hash" > "$work/tracker/whitelist.txt"
chmod 644 "$work/tracker/whitelist.txt"
(cd "$work/tracker" && exec opentracker -i 127.0.0.1 -p "$tracker_port" -d "$work/tracker" -w whitelist.txt \
  -u nobody) > "$work/tracker.log" 2>&1 &
pids+=($!)
wait_for 10 "opentracker" listening 127.0.0.1 "$tracker_port"
echo "demo: opentracker on 127.0.0.1 port $tracker_port (pid ${pids[-1]})"

# Both Brindles bind to their own address and keep local peer addresses (all are local here).
loopback_settings() {
  settings=(--set "Torrent.InPort=$2" --set "COption.1=$1" --set "COption.2=$1" --set COption.3=1
    --set Connection.DiscLIP=0 --set DHT.Enable=0)
}

# 3. The seeding Brindle on 127.0.0.1: it finds the files next to the torrent and checks them.
seed_port=$(free_port 127.0.0.1)
loopback_settings 127.0.0.1 "$seed_port"
"$brindle" --headless --root "$work/seed-root" "${settings[@]}" --seed "$torrent" > "$work/seed.log" 2>&1 &
pids+=($!)
echo "demo: seeding Brindle on 127.0.0.1 port $seed_port (pid ${pids[-1]}, log $work/seed.log)"
wait_for 60 "the seed to announce itself" seeded

# 4. The downloading Brindle in its own root, limited to 1 MiB/s so that its progress shows.
leech_port=$(free_port 127.0.0.2)
echo "demo: downloading with Brindle on 127.0.0.2 port $leech_port; its log and progress:"
loopback_settings 127.0.0.2 "$leech_port"
"$brindle" --headless --root "$work/leech-root" "${settings[@]}" --set Torrent.Downloads=1048576 \
  --exit-when-done "$torrent" > >(tee "$work/leech.log") 2>&1 &
leech=$!
pids+=("$leech")
wait_for 300 "the download to end" ended "$leech"
status=0
wait "$leech" || status=$?
if [ "$status" -ne 0 ]; then
  echo "demo: the downloading Brindle exited with code $status" >&2
  exit 1
fi

# 5. The downloaded copy must be the payload, byte for byte.
if diff -r "$payload" "$work/leech-root/Downloads/$name" > /dev/null; then
  echo "demo: done; the downloaded \"$name\" is byte for byte the payload"
  ok=1
else
  echo "demo: the downloaded copy differs from the payload" >&2
  exit 1
fi
