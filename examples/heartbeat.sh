#!/bin/sh
# A small service that cooperates with corvane: it prints a heartbeat, reloads when
# NOTIFY.reload appears (and deletes it to say it is done), and exits when NOTIFY.stop appears.
notify=${1:?usage: heartbeat.sh NOTIFYFILE}
# Ctrl+C at the terminal reaches the whole foreground group; leave the stop to the supervisor,
# which asks through NOTIFY.stop. (The ignored SIGINT is inherited by sleep too.)
trap '' INT
echo "heartbeat: started as process $$"
beat=0
while :; do
  if [ -e "$notify.stop" ]; then
    echo "heartbeat: $notify.stop appeared, exiting"
    exit 0
  fi
  if [ -e "$notify.reload" ]; then
    echo "heartbeat: $notify.reload appeared, reloading"
    rm -f "$notify.reload"
  fi
  beat=$((beat + 1))
  echo "heartbeat: beat $beat"
  sleep 1
done
