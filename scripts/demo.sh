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
rm -f "$scratch/notify.stop" "$scratch/notify.reload"
cat <<TEXT
Supervising examples/heartbeat.sh; files in $scratch. From a second terminal:
  reload:   touch $scratch/notify.reload      (the service deletes it when it has reloaded)
  restart:  touch $scratch/notify.stop        (the service exits; corvane starts it again)
  crash:    kill -KILL \$(sed -n 2p $scratch/demo.pid)
  wake now: kill -HUP \$(head -n 1 $scratch/demo.pid)   (corvane looks every 2 s anyway)
  log:      tail -f $scratch/demo.log
Stop: Ctrl+C here (twice in a row: at once, the service killed with it).

TEXT
exec build/x64/corvane64 -debug "-log=$scratch/demo.log" "-pid=$scratch/demo.pid" -wait=5000 \
  run demo "$scratch/notify" "$PWD/examples/heartbeat.sh" "$scratch/notify"
