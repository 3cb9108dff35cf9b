#!/bin/sh
# A small service that cooperates with corvane: it prints a heartbeat, reloads when
# NOTIFY.reload appears (and deletes it to say it is done), and exits when NOTIFY.stop appears.
notify=${1:?usage: heartbeat.sh NOTIFYFILE}
beat=0
while :; do
  if [ -e "$notify.stop" ]; then
    echo "heartbeat: stop requested, exiting"
    exit 0
  fi
  if [ -e "$notify.reload" ]; then
    echo "heartbeat: reloading"
    rm -f "$notify.reload"
  fi
  beat=$((beat + 1))
  echo "heartbeat: beat $beat"
  sleep 1
done
