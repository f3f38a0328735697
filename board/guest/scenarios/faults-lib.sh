# shellcheck shell=dash
# Sourced by the faults-* scenarios (not a scenario itself): what they share
# beyond /board/lib.sh.
# shellcheck source=../lib.sh
. /board/lib.sh

# frames_counting FIRST N: the prints of N frames of cangen's incrementing data
# (-L 8 -D i: a little-endian counter over the eight bytes), from FIRST on,
# each followed by the record separator that `interleaved` expects.
frames_counting() {
    awk -v first="$1" -v n="$2" 'BEGIN { for (k = first; k < first + n; k++) {
        printf "\r\nCAN Read Data:\r\ncan_id = 0x123\r\ncan_dlc = 8 \r\n"
        v = k
        for (i = 0; i < 8; i++) { printf "CAN Read data[%d] = %x\r\n", i, v % 256; v = int(v / 256) }
        printf "\036" } }'
}

# streamed_whole OUT MIN: OUT is the schedule with the prints of cangen's
# counting frames from 0 woven in, each whole, in order and none missing, and
# at least MIN of them.
streamed_whole() {
    n=$(count "$1" 'CAN Read Data:')
    [ "$n" -ge "$2" ] || { saw "only $n frame prints, want at least $2"; return; }
    frames_counting 0 "$n" >"$1.frames"
    r=$(interleaved "$1" "$1.frames") || saw "$r"
}
