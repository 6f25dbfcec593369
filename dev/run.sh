#!/usr/bin/env bash
# Starts the daemon, the nginx gateway and the stand-in browser service, prints the dashboard URL,
# and stops all three on Ctrl-C. `make run` builds first and then calls this.
#   VORN_BROWSER_SERVICE=http://127.0.0.1:8884  use a real browser service instead of the stand-in
#   VORN_DEV_PORT=8080                          fixed gateway port instead of a free one
#   VORN_RUN_NAME=other                         a run of its own beside `make run`'s (build/dev/other/)
set -euo pipefail
cd "$(dirname "$0")/.."
exec node dev/run.mjs
