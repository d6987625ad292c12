#!/usr/bin/env bash
# Checks the agent's user unit with `systemd-analyze verify`, with ExecStart
# pointed at the built binary (the installed path need not exist here).
set -euo pipefail
analyze=$1 unit=$2 binary=$3

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=.*|ExecStart=$binary|" "$unit" > "$dir/kivo-agent.service"
# Warnings about the machine's own units are not ours: only lines naming
# this unit count.
# A user manager needs a runtime folder of its own.
mkdir -m 0700 "$dir/runtime"
output=$(XDG_RUNTIME_DIR="$dir/runtime" "$analyze" --user verify "$dir/kivo-agent.service" 2>&1 ||
  true)
if grep -q "kivo-agent" <<<"$output"; then
  echo "$output" >&2
  exit 1
fi
echo "kivo-agent.service verified"
