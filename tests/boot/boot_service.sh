#!/bin/sh
# The service of the boot tests: it records in /record/events (a directory shared with the
# host) when it starts, reloads and sees its stop request, and cooperates with the supervisor
# through NOTIFY.stop and NOTIFY.reload. Before its start is recorded it writes the environment
# it was given to /record/env.PID, one entry a line, sorted.
notify=$1
events=/record/events
env | LC_ALL=C sort >"/record/env.$$"
echo "start $$" >>"$events"
while :; do
  if [ -e "$notify.stop" ]; then
    echo "stop $$" >>"$events"
    exit 0
  fi
  if [ -e "$notify.reload" ]; then
    echo "reload $$" >>"$events"
    rm -f "$notify.reload"
  fi
  sleep 0.2
done
