#!/bin/sh
# Runs a Windows program under Wine for CTest: wine_run.sh WINE PROGRAM [ARGUMENTS...]
# The program's output goes through a file. Background processes that Wine starts on the
# program's behalf (its desktop, services) inherit that output; on CTest's pipe they would
# keep CTest waiting until they end.
wine="$1"
shift
log="$(mktemp)" || exit 1
"$wine" "$@" </dev/null >"$log" 2>&1
status=$?
cat "$log"
rm -f "$log"
exit $status
