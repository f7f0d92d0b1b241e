#!/bin/sh
# ctest's emulator for the Windows builds:
#   wine-run.sh PREFIX WINE PROGRAM [ARGS...]
# Runs PROGRAM under WINE in the private wine prefix PREFIX. The prefix is
# made once, under a lock, so tests may start in parallel. A wineserver that
# stays up for a minute after its last client spares each program the cold
# start. Wine runs with its standard streams on files: a wine process left
# holding ctest's pipe would hang the run.
set -u
prefix=$1 wine=$2
shift 2

export WINEPREFIX="$prefix" WINEDEBUG=-all
# A winscard.dll next to the program (the fake PC/SC layer) wins over the
# built-in one.
export WINEDLLOVERRIDES="winscard=n${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"

if [ ! -e "$prefix/.ready" ]; then
    mkdir -p "$(dirname "$prefix")"
    (
        flock 9
        if [ ! -e "$prefix/.ready" ]; then
            "$wine" wineboot -i </dev/null >"$prefix.log" 2>&1 9>&- &&
                wineserver -w </dev/null >>"$prefix.log" 2>&1 9>&- &&
                touch "$prefix/.ready"
        fi
    ) 9>"$prefix.lock"
    if [ ! -e "$prefix/.ready" ]; then
        echo "wine-run.sh: cannot make the wine prefix $prefix (see $prefix.log)" >&2
        exit 1
    fi
fi

# Starts a server unless one runs for this prefix already.
wineserver -p60 </dev/null >/dev/null 2>&1

out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$wine" "$@" </dev/null >"$out" 2>"$err"
rc=$?
cat "$out"
cat "$err" >&2
exit $rc
