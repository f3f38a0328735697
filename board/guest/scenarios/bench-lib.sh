# shellcheck shell=dash
# Sourced by the bench scenario (not a scenario itself): the test bench's
# devices, the wire's cases, and every text of the program's bench mode that
# the checks expect, here in one place.
# shellcheck source=../lib.sh
. /board/lib.sh

# --- The program's texts in bench mode. ----------------------------------
# The adapters' names as the program is given them.
# shellcheck disable=SC2034 # the scenario's
PEER_CAN=can1
PEER_SERIAL=/dev/ttyUSB0
# The line the board's UART is: ttyS0, or the PL011 on a board without one.
if [ -e /dev/ttyS0 ]; then BOARD_SERIAL=/dev/ttyS0; else BOARD_SERIAL=/dev/ttyAMA0; fi
# The reply the adapter sends each cycle.
REPLY="a1 b2 c3 d4 e5 f6 17 28"
CHECK_OTHER_BUS="check that --peer-can is on the board's bus: nothing crossed either way, and no error was seen"
CHECK_WIRING="check A to A and B to B, the adapter's port (--peer-serial), the GPIO that drives the direction line (--gpio)"
CHECK_SWAP='check A and B (swapped?), the baud rate, termination (120 Ohm at both ends)'
CHECK_REPLY="check the board's receiver and the direction line (--gpio)"

# can_in_all FROM TO N: a CAN direction's summary line, every one of N frames intact.
can_in_all() {
    printf '%s -> %s: in all: %s frames sent, %s arrived intact, 0 missing, 0 corrupted, 0 out of order\n' "$1" "$2" "$3" "$3"
}
# serial_in_all N: both RS485 directions' summary lines, N exchanges all intact.
serial_in_all() {
    b=$((1 + 8 * $1)) r=$((8 * $1))
    printf '%s -> %s: in all: %s messages sent, %s bytes, %s arrived, 0 missing, 0 wrong, line errors: 0 frame, 0 overrun, 0 parity, 0 break\n' \
        "$BOARD_SERIAL" "$PEER_SERIAL" "$1" "$b" "$b"
    printf '%s -> %s: in all: %s replies sent, %s bytes, %s arrived, 0 missing, 0 wrong\n' \
        "$PEER_SERIAL" "$BOARD_SERIAL" "$1" "$r" "$r"
}
# The verdict's lines for what each failing case breaks, N cycles.
# can_other_bus FROM TO N: none of N frames arrived, either way, and no error.
can_other_bus() {
    s=s; [ "$3" = 1 ] && s=
    printf '%s -> %s: FAIL: 0 of %s frame%s arrived: %s\n' "$1" "$2" "$3" "$s" "$CHECK_OTHER_BUS"
}
nothing_at_adapter() { printf '%s -> %s: FAIL: nothing arrived at the adapter: %s\n' "$BOARD_SERIAL" "$PEER_SERIAL" "$CHECK_WIRING"; }
all_wrong_at_adapter() {
    b=$((1 + 8 * $1))
    printf '%s -> %s: FAIL: %s of %s bytes wrong: %s\n' "$BOARD_SERIAL" "$PEER_SERIAL" "$b" "$b" "$CHECK_SWAP"
}
all_wrong_at_board() {
    r=$((8 * $1))
    printf '%s -> %s: FAIL: %s of %s bytes wrong: %s\n' "$PEER_SERIAL" "$BOARD_SERIAL" "$r" "$r" "$CHECK_SWAP"
}
no_reply_heard() { printf '%s -> %s: FAIL: no reply heard: %s\n' "$PEER_SERIAL" "$BOARD_SERIAL" "$CHECK_REPLY"; }
# A missing adapter's port: the reason, then the hint.
no_adapter_hint() {
    printf 'serial: %s: is the USB RS485 adapter plugged in? ls /dev/ttyUSB* /dev/ttyACM* lists the ports there are\n' "$1"
}
no_adapter_reason() { printf 'serial: %s: No such file or directory\n' "$1"; }
# The board's own port given as the adapter's: bad usage.
peer_port_is_own() {
    printf "can-rs485-demo: the peer port '%s' is the board's own (--serial): give the RS485 adapter's port\nTry 'can-rs485-demo --help'.\n" "$1"
}

# peer_frame_print N: the print of the peer's N-th frame on can0: 0x123, dlc 8,
# A5 01, N big-endian, CRC-16/CCITT-FALSE of those six bytes, big-endian.
peer_frame_print() {
    # shellcheck disable=SC2046 # the print's words
    frame_text 123 8 $(awk -v n="$1" 'BEGIN {
        b[0] = 165; b[1] = 1; b[2] = int(n / 16777216) % 256; b[3] = int(n / 65536) % 256
        b[4] = int(n / 256) % 256; b[5] = n % 256
        crc = 65535
        for (i = 0; i < 6; i++) {
            crc = xor(crc, b[i] * 256)
            for (k = 0; k < 8; k++) crc = and(crc, 32768) ? and(xor(crc * 2, 4129), 65535) : and(crc * 2, 65535)
        }
        b[6] = int(crc / 256); b[7] = crc % 256
        for (i = 0; i < 8; i++) printf "%02x ", b[i] }')
}

# ended_with STATUS: the run's exit status ($status, $err: the run's).
# shellcheck disable=SC2317,SC2154 # run by check; err is the scenario's
ended_with() { [ "$status" = "$1" ] || saw "exit status $status; stderr $(esc "$err")"; }
# has_line FILE LINE / has_no FILE TEXT
# shellcheck disable=SC2317 # run by check
has_line() { grep -qxF -e "$2" "$1" || saw "no such line in $(esc "$1")"; }
# shellcheck disable=SC2317 # run by check
has_no() { ! grep -qF -e "$2" "$1" || saw "$(grep -F -e "$2" "$1" | head -n 3 | esc)"; }

# --- The bench's devices and the wire. ------------------------------------
# wire_exact CASE DIR NAME HEX: the host compares the bytes the wire delivered
# in CASE, DIR b2a (board to adapter, as the adapter got them) or a2b, with HEX.
wire_exact() { say "WIRE-EXACT $1 $2 $3 = $4"; }
# wire_timeline CASE NAME TEXT: the host compares the case's timeline: the
# followed line's level at the case's start and each change, with the bytes
# passed between (">N" board to adapter, "<N" adapter to board; "x>N", "x<N"
# dropped), with TEXT.
wire_timeline() { say "WIRE-TIMELINE $1 $2 = $3"; }
# wire_levels CASE NAME LEVELS: the same for the levels alone, the bytes
# between them left out (their counts follow the board's speed).
wire_levels() { say "WIRE-LEVELS $1 $2 = $3"; }

# The adapter's port raw both ways, read into $RUN/usb.in from now on: the
# wire's answers to each case come there too. Back once cat reads it: the
# driver drops what arrives while the port is closed, and with echo on the
# port would send the wire's answer back onto the line.
adapter_reader() {
    (stty raw -echo 115200 && exec cat) </dev/ttyUSB0 >"$RUN/usb.in" &
    usb_reader=$!
    wait_start reading "$usb_reader" ||
        fail "wire: the adapter's reader" "not reading after $waited s"
}
# reading PID: PID is cat by now.
# shellcheck disable=SC2317 # run by the wait
reading() { [ "$(cat "/proc/$1/comm" 2>/dev/null)" = cat ]; }
# wire_ask LINE NAME: LINE said on the console, back once the wire has
# answered "WIRE-OK NAME" on the adapter's port. Without adapter_reader
# reading, a reader of its own takes the answer (the program must find the
# port free: whatever else had it open would take its bytes).
usb_reader=''
wire_ask() {
    own=''
    [ -n "$usb_reader" ] || { adapter_reader; own=1; }
    acks=$(count "$RUN/usb.in" "WIRE-OK $2\$")
    say "$1"
    wait_start count_at_least "$RUN/usb.in" "WIRE-OK $2\$" $((acks + 1)) ||
        fail "wire: $2" "no answer from the wire within $waited s"
    [ -z "$own" ] || { kill "$usb_reader"; wait "$usb_reader" 2>/dev/null; usb_reader=''; }
}
# wire_case NAME MODE GPIO: the wire's case from now on (MODE normal, cut or
# swap; the direction line the transceiver follows is GPIO), once it has
# answered.
wire_case() { wire_now=$1 syncs=0; wire_ask "WIRE-CASE $1 $2 $3" "$1"; }
# wire_sync B A: back once the wire has had and judged B more bytes from the
# board and A from the adapter, and seen every level set before: the next
# level change cannot overtake them. Its answer is "WIRE-OK CASE.N", the N-th
# of the case.
wire_now=boot syncs=0
wire_sync() { syncs=$((syncs + 1)); wire_ask "WIRE-SYNC $wire_now.$syncs $1 $2" "$wire_now.$syncs"; }
# direction LEVEL: GPIO 4 driven to LEVEL and let go (the PL061 keeps it),
# back once the wire has seen it.
direction() { gpioset gpiochip0 "4=$1"; wire_sync 0 0; }
# can_down: every CAN link down, so that each start of the program brings its
# own up (on a controller, ip refuses the bit rate of a link that is up).
can_down() { for i in 0 1 2 3; do ip link set "can$i" down 2>/dev/null; done; return 0; }
# bytes_in FILE N: FILE holds at least N bytes.
bytes_in() { [ "$(wc -c <"$1")" -ge "$2" ]; }
# hex FILE: its bytes as lowercase hex, a space between.
hex() { od -An -v -tx1 "$1" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }

# --- The load (--peer-load). ----------------------------------------------
# The load's lines name the ends as the bench's do; the counts vary with the
# board's speed, so each is matched by pattern, its numbers taken out.
# shellcheck disable=SC2034 # the scenario's
ADVICE_LOAD_SOCKET="check what else keeps the Pi busy (top): the program did not read the socket in time"
# shellcheck disable=SC2034 # the scenario's
ADVICE_LOAD_WIRE="check the wires (a loose one?), A to A and B to B, termination (120 Ohm at both ends)"
# shellcheck disable=SC2034 # the scenario's
ADVICE_LOAD_SWAPPED="check A and B (swapped?) and the baud rate: bytes arrived, but no block intact"
# load_line FILE FROM TO: FROM -> TO's line in the load's summary (its counts
# follow "load: "), or nothing.
load_line() { grep -E -e "^$2 -> $3: load: [0-9]+ (frame|block)s? sent" "$1" | tail -n 1; }
# load_n LINE TEXT: the number before TEXT in LINE.
load_n() { printf '%s\n' "$1" | sed -n "s/.*[^0-9]\([0-9][0-9]*\) $2.*/\1/p"; }
# can_load_passed FILE FROM TO: frames went FROM -> TO and every one arrived
# intact, once, in order; nothing dropped in a queue or lost in a controller.
can_load_passed() {
    l=$(load_line "$1" "$2" "$3")
    [ -n "$l" ] || { saw "no load line for $2 -> $3 in $(esc "$1")"; return; }
    n=$(load_n "$l" 'frames* sent')
    [ "${n:-0}" -gt 0 ] || { saw "no frame sent: $l"; return; }
    printf '%s\n' "$l" | grep -Eq "^$2 -> $3: load: $n frames? sent, $n arrived intact, 0 missing, 0 corrupted, 0 out of order, [0-9]+ frames/s \\([0-9]+% of the bus at 250000 bit/s\\), dropped in $3's socket queue: 0, overflows in $3's controller: 0\$" ||
        saw "$l"
}
# serial_load_passed FILE FROM TO: blocks went FROM -> TO and every one
# arrived intact, in order, every byte; no overrun.
serial_load_passed() {
    l=$(load_line "$1" "$2" "$3")
    [ -n "$l" ] || { saw "no load line for $2 -> $3 in $(esc "$1")"; return; }
    n=$(load_n "$l" 'blocks* sent')
    [ "${n:-0}" -gt 0 ] || { saw "no block sent: $l"; return; }
    b=$((16 * n))
    printf '%s\n' "$l" | grep -Eq "^$2 -> $3: load: $n blocks? sent, $b bytes, $n arrived intact, 0 missing, 0 corrupted, 0 out of order, $b bytes arrived, [0-9]+ bytes/s \\([0-9]+% of the line at 115200 baud\\), overruns in $3's UART: 0, in its tty buffer: 0\$" ||
        saw "$l"
}
# load_percent FILE FROM TO: the percent of the bus or line FROM -> TO reached.
load_percent() { load_line "$1" "$2" "$3" | sed -n 's/.* (\([0-9][0-9]*\)% of the .*/\1/p'; }
# with_advice LINE ERE ADVICE: LINE is what ERE matches, then ": " and ADVICE
# word for word (advice has parentheses and question marks).
with_advice() {
    case $1 in *": $3") ;; *) saw "${1:-no such line}"; return ;; esac
    printf '%s\n' "${1%": $3"}" | grep -Eq -e "$2\$" || saw "$1"
}
# load_fail FILE FROM TO: FROM -> TO's FAIL line in the load's verdict.
load_fail() { grep -F -e "$2 -> $3: load: FAIL: " "$1" | tail -n 1; }
bad_load_usage() {
    printf "can-rs485-demo: invalid load '%s': give a percent from 1 to 100\nTry 'can-rs485-demo --help'.\n" "$1"
}
# shellcheck disable=SC2317 # run by the scenario's usage_run
load_without_peer() {
    printf "can-rs485-demo: --peer-load needs --peer-can or --peer-serial: the load runs between the board and the adapters\nTry 'can-rs485-demo --help'.\n"
}
