#!/bin/bash
# Builds corvane64 if needed and runs the example heartbeat service under the supervisor in the
# foreground (-debug run) until Ctrl+C. Files go to a scratch directory named on start-up.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -x build/x64/corvane64 ]; then
  bash scripts/install-deps.sh
  cmake --preset x64 >/dev/null
  cmake --build --preset x64 -j "$(nproc 2>/dev/null || echo 2)" --target corvane64
fi

scratch=${CORVANE_DEMO_DIR:-/tmp/corvane-demo}
mkdir -p "$scratch"
echo "Demo files in $scratch:"
echo "  log:    $scratch/demo.log"
echo "  reload: touch $scratch/notify.reload   (the service deletes it when done)"
echo "  stop:   Ctrl+C here, or kill -TERM the supervisor"
echo
exec build/x64/corvane64 -debug "-log=$scratch/demo.log" "-pid=$scratch/demo.pid" -wait=5000 \
  run demo "$scratch/notify" "$PWD/examples/heartbeat.sh" "$scratch/notify"
