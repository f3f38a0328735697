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
if [ "$CAN" = vcan ] && [ -e /sys/class/net/can1 ]; then
    # The bench's: can0 and can1 a vxcan pair, what one sends the other receives.
    PEER=can1
    CAN0_UP="can0 (a vxcan: it has no bit rate) is UP"
elif [ "$CAN" = vcan ]; then
    PEER=can0
    CAN0_UP="can0 (a vcan: it has no bit rate) is UP"
else
    PEER=can1
    CAN0_UP="can0 is UP with bitrate 250000"
fi
peer_up() {
    if [ "$CAN" != vcan ]; then ip link set can1 type can bitrate 250000 && ip link set can1 up
    elif [ "$PEER" = can1 ]; then ip link set can1 up; fi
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
# The times of the serial summary vary from run to run: where EXPECTED-FILE has
# them as serial_summary writes them (S.SS, C.CC), FILE's are matched as digits.
same() {
    if grep -q ' failed, time S\.SS s' "$2"; then
        sed -e 's/^\(serial: .* failed, time \)[0-9][0-9]*\.[0-9][0-9] s$/\1S.SS s/' \
            -e 's/^\(serial: .* failed, time \)[0-9][0-9]*\.[0-9][0-9] s, [0-9][0-9]*\.[0-9][0-9] s a send cycle$/\1S.SS s, C.CC s a send cycle/' \
            "$1" >"$1.timed"
        set -- "$1.timed" "$2"
    fi
    cmp -s "$1" "$2" && return 0
    at=$(cmp "$1" "$2" 2>&1 | sed -n 's/.* differ: char \([0-9]*\).*/\1/p')
    saw "${at:+first difference at byte $at: }$(esc "$1"), expected $(esc "$2")"
}

# now: sets $now to the board's uptime in centiseconds, without a fork.
now() {
    read -r now _ </proc/uptime
    set -- "${now#*.}"
    now=$((${now%.*} * 100 + ${1#0}))
}
# secs CS: centiseconds as seconds, "12.34".
secs() { printf '%d.%02d' $(($1 / 100)) $(($1 % 100)); }

# wait_cs LIMIT COMMAND...: poll every 0.1 s until the command succeeds, at
# most LIMIT / 10 times, so for LIMIT centiseconds or more. The polls are
# counted, not the clock: the board's clock runs on while a busy host holds the
# board still (seen: 80 s at once), and no wait may run out in such a pause.
# Sets $waited to the limit in seconds, for a failure's text.
wait_cs() {
    local polls=$(($1 / 10))
    waited=$(secs "$1")
    shift
    until "$@"; do
        polls=$((polls - 1))
        [ "$polls" -gt 0 ] || return 1
        sleep 0.1
    done
}
# wait_for SECONDS COMMAND...: the same in seconds, only for what the board's
# speed does not decide; everything else waits by the board's pace (below).
wait_for() { local cs=$(($1 * 100)); shift; wait_cs "$cs" "$@"; }

# The board's pace. An emulated board runs 2 to 20 times slower on a busy or a
# 2-core host, so a wait for anything the board's speed decides is a multiple
# of a time measured in this same boot, never a fixed number of seconds:
#   PACE_BOOT   the kernel's start to this scenario's start (when lib.sh is sourced);
#   PACE_START  the program's first start to its first banner: su, sudo and ip
#               twice, the socket, the port and one pass (first_banner);
#   PACE_STEP   one countdown step: 20 passes of 10001 polls; a send cycle is
#               five steps (pace).
# All in centiseconds; `pace` says them on the console and keeps them in
# $RUN/pace, so a subshell's measure counts for the whole scenario.
now; PACE_BOOT=$now PACE_START='' PACE_STEP='' START_AT='' BANNER_AT=''
pace_load() {
    # shellcheck source=/dev/null # written by pace_keep in this boot
    { [ -n "$PACE_START" ] && [ -n "$PACE_STEP" ]; } || [ ! -f $RUN/pace ] || . $RUN/pace
}
pace_keep() { printf 'PACE_START=%s PACE_STEP=%s\n' "$PACE_START" "$PACE_STEP" >$RUN/pace; }
max() { if [ "$1" -gt "$2" ]; then echo "$1"; else echo "$2"; fi; }

# wait_start COMMAND...: wait for what a start of the program decides (its
# first banner, its end after a failed set-up, a process up): ten times the
# boot to the scenario, five times the first start once measured, at least 30 s.
start_limit() {
    pace_load
    max "$(max 3000 $((10 * PACE_BOOT)))" $((5 * ${PACE_START:-0}))
}
wait_start() { wait_cs "$(start_limit)" "$@"; }

# wait_steps N COMMAND...: wait for what is due within N countdown steps of the
# program's schedule (a frame's print is due within one): five times N steps,
# at least 10 s for the polls and forks around it. wait_cycles N: N send cycles.
# Both need the pace (`pace OUT`) measured first in this scenario.
wait_steps() {
    pace_load
    [ -n "$PACE_STEP" ] || { saw "no pace measured in this boot (the scenario must call pace first)"; return; }
    local n=$1; shift
    wait_cs "$(max 1000 $((5 * n * PACE_STEP)))" "$@"
}
wait_cycles() { local n=$1; shift; wait_steps $((5 * n)) "$@"; }

# mark_start: the program is being started now (start_program does it; a
# scenario that starts it another way calls it just before).
mark_start() { now; START_AT=$now BANNER_AT=''; }

# first_banner OUT: the program started last shows its first banner in OUT
# (wait_start). The first start in the boot sets PACE_START.
first_banner() {
    # Timed from the banner only when it is seen arriving.
    if has "$1" 'NEW Data 0'; then BANNER_AT=''; return; fi
    wait_start has "$1" 'NEW Data 0' ||
        { saw "no first banner within $waited s; stdout $(esc "$1"), stderr $(esc "${1%.out}.err")"; return; }
    now; BANNER_AT=$now
    pace_load
    [ -n "$PACE_START" ] || [ -z "$START_AT" ] || { PACE_START=$((now - START_AT)); pace_keep; }
}

# last_digit OUT: the countdown digit that ends OUT, if one does.
last_digit() { tail -c 2 "$1" | sed -n 's/^\([1-5]\) $/\1/p'; }
# pace OUT: measures one countdown step of the program writing OUT, once per
# scenario (a later call does nothing), and says the pace on the console. Called
# while no frames arrive. Right after first_banner it times the 19 passes from
# the banner to the first digit; later, two digits as they come (the digit 1
# is followed at once by the echo, so the gap may span two steps).
pace() {
    local lim t0 d0 d1 steps
    pace_load
    [ -z "$PACE_STEP" ] || return 0
    # A step is 20 passes and the start holds at least one: at most 20 starts.
    lim=$(max "$(start_limit)" $((40 * ${PACE_START:-0})))
    if [ -n "$BANNER_AT" ] && [ "$(tail -c 12 "$1")" = "Count Down :" ]; then
        wait_cs "$lim" has "$1" 'Count Down :5 ' || { saw "no countdown digit within $waited s of the first banner"; return; }
        now; PACE_STEP=$(((now - BANNER_AT) * 20 / 19))
    else
        # Timed between digits seen arriving, not one that was there already.
        d0=$(last_digit "$1")
        wait_cs "$lim" has_new_digit "$1" "$d0" || { saw "no countdown digit within $waited s"; return; }
        now; t0=$now d0=$digit
        wait_cs "$lim" has_new_digit "$1" "$d0" || { saw "no countdown digit within $waited s of the digit $d0"; return; }
        now; d1=$digit
        steps=$(((d0 - d1 + 5) % 5)); [ "$steps" -gt 0 ] || steps=5
        PACE_STEP=$(((now - t0) / steps))
    fi
    [ "$PACE_STEP" -gt 0 ] || PACE_STEP=1
    pace_keep
    say "board: pace: boot to the scenario $(secs "$PACE_BOOT") s, the program's start $([ -n "$PACE_START" ] && echo "$(secs "$PACE_START") s" || echo unmeasured), a countdown step $(secs "$PACE_STEP") s"
}
# has_new_digit OUT LAST: a countdown digit other than LAST ends OUT; sets $digit.
has_new_digit() { digit=$(last_digit "$1"); [ -n "$digit" ] && [ "$digit" != "$2" ]; }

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
    mark_start
    # su execs the shell and the shell execs the program: $! is the program.
    (cd $APP_DIR && exec su pi -c "exec ./can-rs485-demo$(quoted "$@")" </dev/null >"$RUN/$tag.out" 2>"$RUN/$tag.err") &
    pid=$!
}

# program_ends [WAIT...]: sets $status to the program's exit status, or
# "running" when it has not ended within WAIT (a wait helper and its count,
# such as "wait_steps 1"; by default wait_start, for an end during set-up).
# Not in a subshell: only the parent can wait for it.
program_ends() {
    status=running
    [ $# -gt 0 ] || set -- wait_start
    if "$@" gone "$pid"; then wait "$pid"; status=$?; fi
}

# still_running: the program started last has not ended (not a subshell's check:
# on failure it collects the status, there already: no wait for the board).
still_running() { ! gone "$pid" || { program_ends wait_for 1; saw "it ended, exit status $status"; }; }

# printed_as_sent FROM: within a step there are $printed frame prints in $out, and
# prints FROM to $printed are byte for byte $RUN/want.
# shellcheck disable=SC2154 # out and printed are the calling scenario's
printed_as_sent() {
    wait_steps 1 count_at_least "$out" 'CAN Read Data:' "$printed" ||
        { saw "$(count "$out" 'CAN Read Data:') frame prints after $waited s, want $printed"; return; }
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

# soc_gpiochip: the chip GPIO 4 is on, found as the program finds it: the
# SoC's pin controller by its label (chip numbers follow probe order), else
# gpiochip0.
soc_gpiochip() {
    gpiodetect | awk '$2 ~ /^\[pinctrl-(bcm|rp1)/ { print $1; found = 1; exit }
        END { if (!found) print "gpiochip0" }'
}

# gpio_line N: line N of the SoC's chip as /sys/kernel/debug/gpio shows it.
gpio_line() {
    awk -v n="$1" -v c="$(soc_gpiochip):" '/^gpiochip/ { chip = ($1 == c); split($3, r, "-"); base = r[1] }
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
# head_is FILE EXPECTED: FILE starts with EXPECTED's bytes.
head_is() {
    head -c "$(wc -c <"$2")" "$1" >"$1.head"
    same "$1.head" "$2"
}
# exits_with STATUS: the program ends by itself during its start, with STATUS.
exits_with() {
    program_ends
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

# counting_prints OUT SEQS [restarts]: OUT is the program's start, then its
# schedule (banners, countdown, echoes) with prints of cangen's counting frames
# woven in, each whole, between two schedule items, and nothing else; the
# counters rise (with "restarts", a counter of 0 may begin another flood).
# Writes each print's counter, in the order printed, to SEQS, one a line, or
# says what broke; sets $counted to what it saw. Line by line: a flood's output
# is megabytes, too much for interleaved's whole-string matching.
counting_prints() {
    partial=$([ -s "$1" ] && [ "$(tail -c 1 "$1" | od -An -tx1 | tr -d ' ')" != 0a ] && echo 1)
    : >"$2"
    counted=$(awk -v partial="$partial" -v seqs="$2" -v restarts="$([ "${3:-}" = restarts ] && echo 1)" \
        -f /board/schedule.awk -f /board/counting.awk "$1") || { saw "$counted"; return; }
}

# counted_lines FILE NOUN SUFFIX REASON: FILE holds only the lines of one kind
# of counted trouble, the first at once with its reason, the others numbers
# only: "can0: N NOUN[s]SUFFIX, T in all" ("1 NOUN" for one), the first one
# followed by ": REASON", each T the last T plus N. Prints the last T (0 with
# no line), or what broke with exit status 1.
counted_lines() {
    awk -v noun="$2" -v suffix="$3" -v reason="$4" '{
        n = $2
        prefix = "can0: " n " " noun (n == "1" ? "" : "s") suffix ", "
        rest = substr($0, length(prefix) + 1); t = rest
        sub(/ in all.*/, "", t)
        want = prefix t " in all" (NR == 1 ? ": " reason : "")
        if (n !~ /^[1-9][0-9]*$/ || t !~ /^[1-9][0-9]*$/ || $0 != want) {
            print "line " NR " is not \"" want "\": " $0; bad = 1; exit 1
        }
        if (t != total + n) { print "line " NR " says " t " in all after " total " and " n " more: " $0; bad = 1; exit 1 }
        total = t
    } END { if (bad) exit 1; print total + 0 }' "$1"
}
DROP_REASON='the receive queue was full: the prints go out more slowly than the frames come (a slow terminal; into a file or a pipe the program keeps up)'
# shellcheck disable=SC2034 # for the scenarios, as above
OVERFLOW_REASON='frames were lost in the controller, before the kernel saw them (a busy Pi, a slow SPI clock, a bus too full for the controller)'

# drops_said ERR START [TAIL]: ERR is the bytes of the file START (what the
# start itself says, such as expected_err), then lines of frames dropped at
# the socket (counted_lines: the first with the reason, then numbers only),
# then TAIL more lines when given, which are left in $RUN/err.tail for the
# caller. Sets $dropped to the last T (0 with none) and $drop_lines.
drops_said() {
    head_is "$1" "$2" || return
    tail -c +"$(($(wc -c <"$2") + 1))" "$1" >"$RUN/err.rest"
    lines=$(wc -l <"$RUN/err.rest")
    tail_n=${3:-0}
    [ "$lines" -ge "$tail_n" ] || { saw "fewer than $tail_n lines after the start's own: $(esc "$1")"; return; }
    head -n $((lines - tail_n)) "$RUN/err.rest" >"$RUN/err.drops"
    tail -n +$((lines - tail_n + 1)) "$RUN/err.rest" >"$RUN/err.tail"
    # shellcheck disable=SC2034 # for the scenarios
    drop_lines=$((lines - tail_n))
    dropped=$(counted_lines "$RUN/err.drops" frame " dropped" "$DROP_REASON") ||
        { saw "$dropped; stderr $(esc "$1")"; return; }
}

# s_for N: "s" unless N is 1.
s_for() { [ "$1" = 1 ] || printf s; }
# can_summary F D O B [STATE]: the CAN line of the summary at the end of a run
# (F frames printed, D dropped, O controller overflows, B bus errors; STATE as
# ", the controller is ..." when it left ERROR-ACTIVE).
can_summary() {
    printf 'can0: in all: %s frame%s printed, %s dropped in the receive queue, %s controller overflow%s, %s bus error%s%s\n' \
        "$1" "$(s_for "$1")" "$2" "$3" "$(s_for "$3")" "$4" "$(s_for "$4")" "${5:-}"
}
# serial_summary M W [PORT] [CYCLES]: the serial line of the summary (M test
# messages sent whole, W writes failed), its times as S.SS (the run) and C.CC
# (the mean send cycle, there once CYCLES, by default M, send cycles ended),
# which `same` matches as digits.
serial_summary() {
    printf 'serial: %s: in all: %s test message%s sent whole, %s write%s failed, time S.SS s%s\n' \
        "${3:-/dev/ttyS0}" "$1" "$(s_for "$1")" "$2" "$(s_for "$2")" \
        "$([ "${4:-$1}" = 0 ] || printf ', C.CC s a send cycle')"
}
# summary_printed FILE: the frames printed that FILE's summary line says.
summary_printed() { sed -n 's/^can0: in all: \([0-9]*\) frames* printed, .*/\1/p' "$1" | tail -n 1; }

# last_in_all ERR: the "in all" count of ERR's last drop line, 0 with none.
last_in_all() {
    sed -n 's/^can0: [0-9]* frames* dropped, \([0-9]*\) in all\(: .*\)*$/\1/p' "$1" | tail -n 1 | grep . || echo 0
}
