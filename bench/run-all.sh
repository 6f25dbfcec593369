#!/usr/bin/env bash
# Runs every benchmark that is built: the HTTP comparison with nginx, the logger benchmark, then the
# dashboard's refresh, the Tools tab, the live view's and the wall's cost in the browser.
# Expects a release build (make bench does it); environment variables are passed through to each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
status=0

echo "### HTTP: vorn_browser_admin vs nginx"
BUILD_DIR=$build "$root/bench/vs-nginx.sh" || status=$?

logger_bench=$build/bench/logger/bench_logger
if [ -x "$logger_bench" ]; then
  echo
  echo "### Logger"
  "$logger_bench" || status=$?
else
  echo "(logger benchmark not built: $logger_bench)"
fi

# the dashboard's refresh and the live view in Chromium through the local gateway (node and chromium, as
# for the browser tests)
echo
echo "### Dashboard refresh"
node "$root/bench/browser/dashboard.mjs" || status=$?

echo
echo "### Tools tab"
node "$root/bench/browser/tools.mjs" || status=$?

echo
echo "### MCP eras and tasks"
node "$root/bench/mcp/eras.mjs" || status=$?

echo
echo "### Live view"
node "$root/bench/live/live-view.mjs" || status=$?

echo
echo "### Wall of sessions"
node "$root/bench/live/wall.mjs" || status=$?
exit "$status"
