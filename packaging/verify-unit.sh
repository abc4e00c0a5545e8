#!/bin/sh
# Checks the systemd unit with systemd-analyze, with ExecStart pointed at a built binary
# (argument 1), since the installed path does not exist on a build machine. Skips (exit 0 with
# a note) where the tool is missing.
set -eu
unit_dir=$(dirname "$0")
binary=$1
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not found: unit not checked"
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed "s|^ExecStart=.*|ExecStart=$binary|" "$unit_dir/velmq7ia-service.service" >"$tmp/velmq7ia-service.service"
out=$(systemd-analyze verify --man=no "$tmp/velmq7ia-service.service" 2>&1) || { echo "$out"; exit 1; }
# verify reports some problems as warnings without failing; any line naming the unit is one.
if printf '%s\n' "$out" | grep -q 'velmq7ia-service.service'; then
  echo "$out"
  exit 1
fi
echo "unit verified"
