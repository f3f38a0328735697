# shellcheck shell=dash
# Shared by the guest scenarios (dash). Every check prints one line,
# "PASS name" or "FAIL name: what was seen"; the host collects them.
# Lines "LINE-PREFIX name = hex..." and "LINE-EXACT name = hex..." ask the host to
# compare the bytes it captured from the RS485 line once the board is off,
# "UART2-EXACT name = hex..." those of the second UART (device uart2);
# "GPIO4-LEVELS name = 0 1 ..." the levels it traced on GPIO 4 (GPIO5-... on 5).

APP_DIR=/home/pi/can-rs485-demo
RUN=/tmp/run
# shellcheck disable=SC2034 # for the scenarios, which source this file
PAYLOAD="11 22 33 44 55 66 77 88"
failures=0
mkdir -p $RUN

# The board's facts: BOARD (its profile), CAN (ctucan: a controller on a bus
# with a second one, can1, for the peer; vcan: can0 is a vcan and the peer is
# another process on it), NO_NODES and SERIAL0 (what /dev/serial0 links to).
# shellcheck source=/dev/null # written by make_overlay for each boot
. /board/profile
# shellcheck disable=SC2034 # for the scenarios, as above
if [ "$CAN" = vcan ]; then
    PEER=can0
    CAN0_UP="can0 (a vcan: it has no bit rate) is UP"
else
    PEER=can1
    CAN0_UP="can0 is UP with bitrate 250000"
fi
peer_up() {
    [ "$CAN" = vcan ] || { ip link set can1 type can bitrate 250000 && ip link set can1 up; }
}
# expected_err: stderr of a normal start. A vcan has no bit rate, so ip refuses
# the program's first command; the program goes on, as it must.
expected_err() {
    [ "$CAN" = vcan ] && printf 'RTNETLINK answers: Operation not supported\n'
    return 0
}

# dash's echo would turn the \n of an escaped text back into a line end.
say() { printf '%s\n' "$*"; }
pass() { say "PASS $1"; }
fail() { say "FAIL $1: $2"; failures=$((failures + 1)); }
# check NAME CONDITION...: PASS when the condition command succeeds, else FAIL
# with what the condition said it saw (see `saw`).
check() {
    name=$1; shift
    rm -f "$RUN/why"
    if "$@"; then pass "$name"; else fail "$name" "$(cat "$RUN/why" 2>/dev/null)"; return 1; fi
}
# saw TEXT: a failing condition's account of what it saw; returns 1.
saw() { say "$*" >"$RUN/why"; return 1; }
line_prefix() { say "LINE-PREFIX $1 = $2"; }
line_exact() { say "LINE-EXACT $1 = $2"; }
uart2_exact() { say "UART2-EXACT $1 = $2"; }
# gpio_levels N NAME LEVELS: every level the board's GPIO N was driven to during
# the boot, in order (0 at reset first), as the host traced them.
gpio_levels() { say "GPIO$1-LEVELS $2 = $3"; }
gpio4_levels() { gpio_levels 4 "$@"; }

# esc [FILE]: the bytes as one line with \r, \n and \t spelled out.
esc() {
    awk 'BEGIN { RS = "\036" } { s = s $0 } END {
        gsub(/\\/, "\\\\", s); gsub(/\r/, "\\r", s); gsub(/\n/, "\\n", s); gsub(/\t/, "\\t", s)
        if (length(s) > 400) s = substr(s, 1, 400) "..."
        printf "\"%s\"", s }' "$@"
}

# same FILE EXPECTED-FILE: byte-exact; on a difference, says where and shows both.
same() {
    cmp -s "$1" "$2" && return 0
    at=$(cmp "$1" "$2" 2>&1 | sed -n 's/.* differ: char \([0-9]*\).*/\1/p')
    saw "${at:+first difference at byte $at: }$(esc "$1"), expected $(esc "$2")"
}

# wait_for SECONDS COMMAND...: poll until the command succeeds or time runs out.
wait_for() {
    ticks=$(($1 * 10)); shift
    while ! "$@"; do
        ticks=$((ticks - 1))
        [ $ticks -gt 0 ] || return 1
        sleep 0.1
    done
}
has() { grep -q -e "$2" "$1" 2>/dev/null; }
count() { if [ -e "$1" ]; then grep -c -e "$2" "$1"; else echo 0; fi; }
count_at_least() { [ "$(count "$1" "$2")" -ge "$3" ]; }
# An ended child stays a zombie until waited for, and kill -0 still finds it.
gone() { ! kill -0 "$1" 2>/dev/null || grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }

# quoted ARG...: the arguments as words for sh -c, each in single quotes.
quoted() {
    for a in "$@"; do printf " '%s'" "$(printf '%s' "$a" | sed "s/'/'\\\\''/g")"; done
}

# start_program TAG [ARG...]: run the program as pi from its own directory,
# with the arguments, stdout and stderr in $RUN/TAG.out and $RUN/TAG.err; sets $pid.
start_program() {
    tag=$1; shift
    mkdir -p $RUN
    rm -f "$RUN/$tag.out" "$RUN/$tag.err"
    # su execs the shell and the shell execs the program: $! is the program.
    (cd $APP_DIR && exec su pi -c "exec ./can-rs485-demo$(quoted "$@")" </dev/null >"$RUN/$tag.out" 2>"$RUN/$tag.err") &
    pid=$!
}

# program_ends SECONDS: sets $status to the program's exit status, or
# "running". Not in a subshell: only the parent can wait for it.
program_ends() {
    status=running
    if wait_for "$1" gone "$pid"; then wait "$pid"; status=$?; fi
}

# still_running: the program started last has not ended (not a subshell's check:
# on failure it waits for the status).
still_running() { ! gone "$pid" || { program_ends 1; saw "it ended, exit status $status"; }; }

# printed_as_sent FROM: within 10 s there are $printed frame prints in $out, and
# prints FROM to $printed are byte for byte $RUN/want.
# shellcheck disable=SC2154 # out and printed are the calling scenario's
printed_as_sent() {
    wait_for 10 count_at_least "$out" 'CAN Read Data:' "$printed" ||
        { saw "$(count "$out" 'CAN Read Data:') frame prints after 10 s, want $printed"; return; }
    prints "$out" "$1" "$printed" >$RUN/got
    same $RUN/got $RUN/want
}

stop_program() {
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}

# The program's start, up to and including its first banner.
expected_head() {
    printf 'this is a can receive demo\r\nset wiringPi lib success  !!! \r\n'
    printf '======================== NEW Data 0 =========================\r\n'
}

# frame_text ID DLC B0 ... B7: the program's print of one received frame.
frame_text() {
    printf '\r\nCAN Read Data:\r\ncan_id = 0x%s\r\ncan_dlc = %d \r\n' "$1" "$2"
    shift 2
    i=0
    for b in "$@"; do printf 'CAN Read data[%d] = %x\r\n' $i "0x$b"; i=$((i + 1)); done
}

# gpio_line N: line N of gpiochip0 as /sys/kernel/debug/gpio shows it.
gpio_line() {
    awk -v n="$1" '/^gpiochip/ { chip = ($1 == "gpiochip0:"); split($3, r, "-"); base = r[1] }
        chip && $1 == "gpio-" (base + n) { print; exit }' /sys/kernel/debug/gpio
}

# holds_gpio_line PID: the process has a line request open.
# shellcheck disable=SC2010 # ls -l shows each fd's target; the names are fd numbers
holds_gpio_line() { ls -l "/proc/$1/fd" 2>/dev/null | grep -q 'anon_inode:gpio-line'; }

# interleaved OUT FRAMES: the program's output after its two start-up lines
# must be its schedule (banners, countdown, echoes) with the expected frame
# prints (FRAMES: blocks separated by \036) each inserted whole, in order,
# between two schedule items, and nothing else. Prints how many schedule items
# were seen, or what broke.
interleaved() {
    awk -v outf="$1" -v framesf="$2" -f /board/schedule.awk -f /board/interleave.awk
}

# prints FILE FROM TO: frame prints number FROM to TO (from 1) of an output,
# each from its leading CR LF to the end of its data[7] line.
prints() {
    awk -v from="$2" -v to="$3" 'BEGIN { RS = "\036" } { s = s $0 } END {
        n = 0
        while ((i = index(s, "CAN Read Data:\r\n")) > 0) {
            rest = substr(s, i); j = index(rest, "CAN Read data[7] = ")
            if (j == 0) { blk = substr(s, i - 2); s = "" }
            else {
                k = index(substr(rest, j), "\n")
                blk = substr(s, i - 2, 2 + j - 1 + k); s = substr(rest, j + k)
            }
            if (++n >= from && n <= to) printf "%s", blk
        }
    }' "$1"
}

# Conditions shared by the scenarios; each says what it saw when it fails.
# can0_up: can0 is UP, at 250 kbit/s where it has a bit rate ($CAN0_UP).
can0_up() {
    ip -details link show can0 >$RUN/ip 2>&1
    # shellcheck disable=SC2015 # saw when either test fails
    grep -Eq '[<,]UP[,>]' $RUN/ip && { [ "$CAN" = vcan ] || grep -q 'bitrate 250000 ' $RUN/ip; } ||
        saw "ip -details link show can0: $(esc $RUN/ip)"
}
# gpio_out_hi_held_by N PID: GPIO N is an output, high, and PID holds a line request.
gpio_out_hi_held_by() {
    l=$(gpio_line "$1")
    case "$l" in *" out hi"*) ;; *) saw "gpio $1 in /sys/kernel/debug/gpio: '${l:-not requested}'"; return ;; esac
    # shellcheck disable=SC2012 # the fds and their targets, as ls -l lists them
    holds_gpio_line "$2" || saw "the program (pid $2) holds no GPIO line request; fds: $(ls -l "/proc/$2/fd" 2>&1 | tr '\n' ' ')"
}
gpio4_out_hi_held_by() { gpio_out_hi_held_by 4 "$1"; }
empty() { [ ! -s "$1" ] || saw "$(esc "$1")"; }
first_banner_within() {
    wait_for "$1" has "$2" 'NEW Data 0' || saw "no first banner within $1 s; stdout $(esc "$2"), stderr $(esc "${2%.out}.err")"
}
# head_is FILE EXPECTED: FILE starts with EXPECTED's bytes.
head_is() {
    head -c "$(wc -c <"$2")" "$1" >"$1.head"
    same "$1.head" "$2"
}
# exits_with STATUS SECONDS: the program ends by itself, with STATUS.
exits_with() {
    program_ends "$2"
    [ "$status" = "$1" ] || saw "exit status: $status"
}
# last_line_is FILE TEXT
last_line_is() {
    [ "$(tail -n 1 "$1")" = "$2" ] || saw "$(esc "$1")"
}
# as_pi_in_its_directory PID: the process runs as pi, in dialout and gpio, from $APP_DIR.
as_pi_in_its_directory() {
    uid=$(awk '/^Uid:/ { print $2 }' "/proc/$1/status")
    groups=" $(awk '/^Groups:/ { $1 = ""; print }' "/proc/$1/status") "
    cwd=$(readlink "/proc/$1/cwd")
    case "$uid:$groups:$cwd" in
        1000:*" 20 "*:$APP_DIR) case "$groups" in *" 997 "*) return 0 ;; esac ;;
    esac
    saw "uid $uid, groups$groups, directory $cwd"
}

# counting_frame K: cansend's text for frame K (from 0) of cangen's incrementing
# data (-L 8 -D i) with 0x123: the counter in eight bytes, least significant first.
counting_frame() {
    d='' i=0
    while [ $i -lt 8 ]; do d=$d$(printf '%02X' $((($1 >> (8 * i)) & 255))); i=$((i + 1)); done
    printf '123#%s\n' "$d"
}

# flood_size: frames enough to fill the program's pipe and its socket's queue
# three times over, even at their largest: a print is about 230 bytes in the
# pipe, a queued frame takes more than 200 bytes of the socket's buffer (which
# the kernel doubles), and the program asks for the most it may have of both.
flood_size() {
    echo $((3 * ($(cat /proc/sys/fs/pipe-max-size) / 200 + 2 * $(cat /proc/sys/net/core/rmem_max) / 200 + 100)))
}

# counting_prints OUT SEQS: OUT is the program's start, then its schedule
# (banners, countdown, echoes) with prints of cangen's counting frames woven
# in, each whole, between two schedule items, and nothing else. Writes each
# print's counter, in the order printed, to SEQS, one a line, or says what
# broke. Line by line: a flood's output is megabytes, too much for
# interleaved's whole-string matching.
counting_prints() {
    partial=$([ -s "$1" ] && [ "$(tail -c 1 "$1" | od -An -tx1 | tr -d ' ')" != 0a ] && echo 1)
    : >"$2"
    r=$(awk -v partial="$partial" -v seqs="$2" -f /board/schedule.awk -f /board/counting.awk "$1") ||
        { saw "$r"; return; }
}

# drops_said ERR START [LAST]: ERR is the bytes of the file START (what the
# start itself says, such as expected_err), then lines of frames dropped at
# the socket, each exactly
# "can0: N frames dropped, T in all: the receive queue was full" ("1 frame"
# for one) with T the last T plus N, then LAST when given. Sets $dropped to
# the last T (0 with none).
drops_said() {
    head_is "$1" "$2" || return
    tail -c +"$(($(wc -c <"$2") + 1))" "$1" >"$RUN/err.rest"
    if [ $# -gt 2 ]; then
        [ "$(tail -n 1 "$RUN/err.rest")" = "$3" ] || { saw "the last line is not '$3': $(esc "$1")"; return; }
        sed '$d' "$RUN/err.rest" >"$RUN/err.drops"
    else
        cp "$RUN/err.rest" "$RUN/err.drops"
    fi
    dropped=$(awk '{
        n = $2; t = $5
        want = "can0: " n " frame" (n == "1" ? "" : "s") " dropped, " t " in all: the receive queue was full"
        if (n !~ /^[1-9][0-9]*$/ || t !~ /^[1-9][0-9]*$/ || $0 != want) { print "line " NR " is no drop line: " $0; bad = 1; exit 1 }
        if (t != total + n) { print "line " NR " says " t " in all after " total " and " n " more: " $0; bad = 1; exit 1 }
        total = t
    } END { if (bad) exit 1; print total + 0 }' "$RUN/err.drops") || { saw "$dropped; stderr $(esc "$1")"; return; }
}

# last_in_all ERR: the "in all" count of ERR's last drop line, 0 with none.
last_in_all() {
    sed -n 's/^can0: [0-9]* frames* dropped, \([0-9]*\) in all: .*/\1/p' "$1" | tail -n 1 | grep . || echo 0
}
