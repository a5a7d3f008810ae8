#!/usr/bin/env bash
# The varnel demo: builds what is missing, starts the local service on
# loopback, registers a device, and runs the agent in the foreground against
# a Codex home, printing a live summary of what the service receives.
#
#   scripts/demo.sh            Ctrl+C stops the agent, then the service
#
# The build goes to <repo>/build (or $VARNEL_BUILD_DIR).
#
# Everything the demo writes lives under one directory (default
# <repo>/demo-run, or $VARNEL_DEMO_DIR), which is emptied at every start. The
# agent runs with HOME pointed at <demo>/home, so the real ~/.varnel and
# ~/.config/varnel are never touched.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
demo="${VARNEL_DEMO_DIR:-$root/demo-run}"
build="${VARNEL_BUILD_DIR:-$root/build}"
invite="demo-invite"

echo "demo directory: $demo"
rm -rf "$demo"
mkdir -p "$demo/home"
chmod 700 "$demo" "$demo/home"

# --- Build ------------------------------------------------------------------
"$root/scripts/install-deps.sh"
if ! command -v python3 >/dev/null; then
  echo "python3 is needed for the live summary; install it (apt-get install python3)" >&2
  exit 1
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DVARNEL_BUILD_BENCH=OFF >"$demo/configure.log"
fi
echo "building varnel and the local tools (log: $demo/build.log)"
if ! ninja -C "$build" varnel devserver winstub_links >"$demo/build.log" 2>&1; then
  tail -n 30 "$demo/build.log" >&2
  exit 1
fi
bin="$build/tools/bin"

# --- Background helpers, each in its own session so that Ctrl+C reaches only
# the agent; they are stopped in order when the agent has shut down.
pids=()
cleanup() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid="${pids[i]}"
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo "demo stopped; files are in $demo"
}
trap cleanup EXIT

setsid "$bin/varnel-devserver" --invite "$invite" --db "$demo/service.db" >"$demo/service.log" 2>&1 &
pids+=($!)
url=""
for _ in $(seq 1 100); do
  url="$(sed -n 's/^listening on //p' "$demo/service.log" | head -n 1)"
  [ -n "$url" ] && break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "the local service did not start:" >&2
  cat "$demo/service.log" >&2
  exit 1
fi
echo "local service: $url"

# --- Codex home ---------------------------------------------------------------
# The agent reads Codex's logs from $HOME/.codex. With a real ~/.codex the demo
# home gets a symbolic link to it: varnel only ever reads below .codex (its own
# progress goes to <demo>/home/.varnel), so the real logs stay unchanged and
# nothing is copied. Without one, a generated sample home of today's sessions
# is used, and a helper keeps adding a turn every 20 seconds.
if [ -d "${HOME:-}/.codex" ]; then
  ln -s "$HOME/.codex" "$demo/home/.codex"
  echo "codex home: $HOME/.codex (linked; only read, today's activity is backfilled)"
else
  setsid python3 "$root/scripts/sample-codex-home.py" "$demo/home/.codex" --live 20 >"$demo/sample.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    grep -q "sample Codex home written" "$demo/sample.log" && break
    sleep 0.1
  done
  echo "codex home: generated sample in $demo/home/.codex (new turns every 20 s)"
fi

export HOME="$demo/home"
export PATH="$bin:$PATH"
export VARNEL_WINSTUB_STATE="$demo/winstub"
unset VARNEL_BASE_URL

"$build/varnel" init --base-url "$url" "$invite"

# --- Live summary from the service ---------------------------------------------
setsid python3 - "$url" <<'PY' &
import json, sys, time, urllib.request
url = sys.argv[1]
last = None
while True:
    try:
        with urllib.request.urlopen(url + "/admin/stats", timeout=5) as r:
            s = json.load(r)
    except Exception:
        time.sleep(2)
        continue
    key = (s.get("events_total"), s.get("duplicates_total"), s.get("heartbeats_total"))
    if key != last:
        last = key
        kinds = ", ".join("%s %d" % kv for kv in sorted(s.get("events_by_kind", {}).items())) or "none yet"
        reasons = ", ".join("%s %d" % kv for kv in sorted(s.get("events_by_upload_reason", {}).items()))
        t = s.get("tokens", {})
        print("[service] %d events (%s)%s | tokens %s (in %s, out %s) | duplicates %d | heartbeats %d" % (
            s.get("events_total", 0), kinds, " by reason: " + reasons if reasons else "",
            format(t.get("total_tokens", 0), ","), format(t.get("input_tokens", 0), ","),
            format(t.get("output_tokens", 0), ","), s.get("duplicates_total", 0),
            s.get("heartbeats_total", 0)), flush=True)
    time.sleep(2)
PY
pids+=($!)

# --- The agent, in the foreground -----------------------------------------------
echo "starting the agent; press Ctrl+C to stop (log: $demo/varnel.log)"
# tee ignores Ctrl+C so it keeps taking the agent's shutdown lines.
set +e
"$build/varnel" run 2>&1 | tee -i "$demo/varnel.log"
status=${PIPESTATUS[0]}
set -e
exit "$status"
