#!/bin/bash
# Rewrites the csta_events seed corpus from the stand-in OPC's own messages (run by hand
# after a build; the corpus is kept in the tree):
#   fuzz/csta_events/seeds_from_standin.sh build/debug
# Each seed is the target's input: the type byte (0 a CTI_CSTA_MESSAGE, 1 to 7 the OPC call
# messages in the target's order), a ServerNumber word of 0, then the stand-in's body.
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
opc="$build/peers/opc/parlo-opc"
[ -x "$opc" ] || { echo "$0: no $opc; build parlo-opc first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$opc" --write-corpus "$work" >/dev/null
rm -rf "$here/corpus"
mkdir -p "$here/corpus"
seed() {  # type byte, source file, seed name
    { printf "\\x$(printf %02x "$1")\\x00\\x00\\x00\\x00"; cat "$2"; } > "$here/corpus/$3"
}
for f in "$work"/call-event-*; do seed 0 "$f" "$(basename "$f")"; done
for f in "$work"/opc-call-*; do
    name=$(basename "$f")
    type=${name#opc-call-}
    type=${type%%-*}
    case $type in
        22) index=1 ;; 23) index=2 ;; 24) index=3 ;; 25) index=4 ;;
        26) index=5 ;; 27) index=6 ;; 111) index=7 ;;
        *) echo "$0: unexpected $name" >&2; exit 1 ;;
    esac
    seed "$index" "$f" "$name"
done
# The same delivered event while the server is not active (bit 0x08) and with the
# call-state trace on (bit 0x10).
seed 8 "$work/call-event-delivered" call-event-delivered-inactive
seed 16 "$work/call-event-delivered" call-event-delivered-traced
ls "$here/corpus" | wc -l
