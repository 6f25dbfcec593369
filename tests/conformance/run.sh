#!/usr/bin/env bash
# The official MCP conformance suite's client scenarios (those not about authorization) against the
# dashboard's MCP client; fails on a failed check and on a warning. Results under build/conformance/.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
mkdir -p build/conformance
cd build/conformance
status=0
for scenario in initialize tools_call sse-retry elicitation-sep1034-client-defaults; do
  log=$scenario.log
  if ! node "$root/node_modules/@modelcontextprotocol/conformance/dist/index.js" client \
      --command "node $root/tests/conformance/client.mjs" --scenario "$scenario" >"$log" 2>&1; then
    status=1
  fi
  summary=$(grep -E '^Passed: ' "$log" || echo 'Passed: none')
  echo "conformance $scenario: $summary"
  if ! grep -qE '^Passed: ([0-9]+)/\1, 0 failed, 0 warnings' "$log"; then
    status=1
    tail -n 30 "$log"
  fi
done
exit $status
