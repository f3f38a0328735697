# shellcheck shell=bash
# Host-side helpers shared by board/build, board/system-test, scripts/emulate and
# scripts/bench. Source it; it defines functions and paths, and runs nothing.
# The facts of each emulated board are a profile in board/profiles: load one
# with load_profile before the helpers that boot or build.

BOARD_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BOARD_DIR")
OUT_DIR=${BOARD_OUT:-$REPO_DIR/build/board}
CACHE_DIR=$OUT_DIR/cache
SUITE=bookworm
# The guest's packages, unpacked with their dependencies.
# shellcheck disable=SC2034 # board/build's
PACKAGES=busybox-static,dash,iproute2,net-tools,sudo,can-utils,gpiod,libstdc++6,dpkg,tar,libc-bin,man-db

say() { printf 'board: %s\n' "$*" >&2; }
die() { say "$*"; exit 2; }

profiles() { (cd "$BOARD_DIR/profiles" && ls); }

# load_profile NAME: the profile's facts as variables (see board/README.md).
load_profile() {
    [[ -f $BOARD_DIR/profiles/$1 ]] || die "no board profile '$1' (there are: $(profiles | tr '\n' ' '))"
    QEMU='' QEMU_SUITE='' MACHINE=() SMP='' KERNEL_ARCH='' KERNEL_FLAVOUR='' KBUILD_ARCH='' KBUILD_CROSS=''
    DTB='' DTB_PATCHES=() KERNEL_ARGS='' USERLAND_ARCH='' TRIPLET='' LD_SO='' MODULES=() CAN=''
    UART='' LINE_LEAK='' CONSOLE='' NO_NODES='' SERIAL0='' GPIO='' END='' BUILD=''
    # shellcheck disable=SC2034 # KERNEL_PACKAGE_SUFFIX is board/build's
    KERNEL_META='' KERNEL_PACKAGE_SUFFIX='' RENAME_NODES='' PAGE_KB='' CPU_PART='' BENCH_MODULES=() USB_HOST=''
    # shellcheck source=profiles/virt-armhf
    . "$BOARD_DIR/profiles/$1"
    PROFILE=$1
    PROFILE_DIR=$CACHE_DIR/board-$1
    # The system's QEMU, or the profile's own that board/build unpacked.
    QEMU_CMD=$QEMU
    [[ -z $QEMU_SUITE ]] || QEMU_CMD=$PROFILE_DIR/qemu/usr/bin/$QEMU
}

# Host tools, by the Debian package that brings them.
HOST_PACKAGES=(
    qemu-system-arm:qemu-system-arm
    qemu-system-aarch64:qemu-system-arm
    mmdebstrap:mmdebstrap
    arm-linux-gnueabihf-gcc:gcc-arm-linux-gnueabihf
    aarch64-linux-gnu-gcc:gcc-aarch64-linux-gnu
    make:make
    cpio:cpio
    gzip:gzip
    xz:xz-utils
    readelf:binutils
    fdtput:device-tree-compiler
    socat:socat
    flock:util-linux
    timeout:coreutils
    g++:g++
)

# Package lists and installs are serialised: builds of several boards run at once.
apt_updated=
apt_update() {
    [[ -n $apt_updated ]] && return
    say "apt-get update"
    flock "$OUT_DIR/.apt.lock" apt-get update -qq >&2 || die "apt-get update failed"
    apt_updated=1
}

# ensure_host: the host tools and every architecture the profiles use.
# Several board builds call it at once, so it runs under one lock: parallel
# `dpkg --add-architecture` calls race on renaming dpkg's arch file.
ensure_host() {
    local missing=() entry arch p foreign added=
    mkdir -p "$OUT_DIR"
    exec {HOST_LOCK_FD}>"$OUT_DIR/.host.lock"
    flock "$HOST_LOCK_FD"
    for entry in "${HOST_PACKAGES[@]}"; do
        command -v "${entry%%:*}" >/dev/null || missing+=("${entry#*:}")
    done
    for p in $(profiles); do
        for arch in $(load_profile "$p"; echo "$KERNEL_ARCH $USERLAND_ARCH"); do
            # Read the list whole: dpkg writes it a line at a time, and an
            # early `grep -q` would kill it by SIGPIPE, which pipefail then
            # takes for "not there".
            foreign=$(dpkg --print-foreign-architectures) || die "dpkg --print-foreign-architectures failed"
            if ! grep -qx "$arch" <<<"$foreign"; then
                say "adding the $arch architecture to dpkg"
                dpkg --add-architecture "$arch" || die "dpkg --add-architecture $arch failed"
                added=1
            fi
        done
    done
    [[ -z $added ]] || apt_update
    if ((${#missing[@]})); then
        apt_update
        mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
        say "installing ${missing[*]}"
        DEBIAN_FRONTEND=noninteractive flock "$OUT_DIR/.apt.lock" \
            apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 || die "could not install ${missing[*]}"
    fi
    exec {HOST_LOCK_FD}>&-
}

# The ABI changes with every kernel upload and old ones leave the archive,
# so ask the metapackage each time instead of remembering it.
kernel_release() {
    apt-cache depends "${KERNEL_META:-linux-image-$KERNEL_FLAVOUR}:$KERNEL_ARCH" 2>/dev/null |
        sed -n "s/^ *Depends: linux-image-\(.*-$KERNEL_FLAVOUR\):$KERNEL_ARCH\$/\1/p" | head -n1
}

# fetch_debs DIR PACKAGE...: apt-get download into DIR.
fetch_debs() {
    mkdir -p "$1"
    (cd "$1" && shift && apt-get download -qq "$@" >&2 2>/dev/null)
}

# The kernel package's own version, so headers and sources match it exactly.
deb_version() { dpkg-deb -f "$1" Version; }

# lock FILE: holds an exclusive lock on FILE until unlock (one at a time).
lock() { exec {LOCK_FD}>"$1"; flock "$LOCK_FD"; }
unlock() { exec {LOCK_FD}>&-; }

# copy_closure SRC-ROOT DEST-ROOT PATH...: copy each PATH (as seen inside
# SRC-ROOT) into DEST-ROOT, following symlinks, with every shared library it
# needs. Libraries missing from SRC-ROOT are taken from the cross toolchain's
# sysroot, which is what the program was linked against.
copy_closure() {
    local src=$1 dest=$2 p; shift 2
    for p in "$@"; do _copy_one "$src" "$dest" "$p"; done
}

_copy_one() {
    local src=$1 dest=$2 p=$3 from target lib d
    [[ -e $dest$p || -L $dest$p ]] && return
    [[ -n ${BASE_LIST:-} ]] && grep -qxF "$p" "$BASE_LIST" && return
    from=$src$p
    if [[ ! -e $from && ! -L $from ]]; then
        from=/usr/$TRIPLET/lib/${p##*/}
        [[ -e $from ]] || die "missing in the guest userland: $p"
    fi
    mkdir -p "$dest$(dirname "$p")"
    cp -a "$from" "$dest$p"
    if [[ -L $from ]]; then
        target=$(readlink "$from")
        [[ $target == /* ]] || target=$(realpath -m -s "$(dirname "$p")/$target")
        _copy_one "$src" "$dest" "$target"
        return
    fi
    [[ -f $from ]] || return 0
    for lib in $(readelf -d "$from" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        for d in "/lib/$TRIPLET" "/usr/lib/$TRIPLET" /usr/libexec/sudo /usr/lib/man-db /lib /usr/lib; do
            if [[ -e $src$d/$lib ]]; then _copy_one "$src" "$dest" "$d/$lib"; continue 2; fi
        done
        [[ -e /usr/$TRIPLET/lib/$lib ]] || die "$p needs $lib, found nowhere"
        _copy_one "$src" "$dest" "/lib/$TRIPLET/$lib"
    done
}

# needed_libs ELF...: the guest paths of the shared libraries the files need.
needed_libs() {
    readelf -d "$@" | sed -n "s/.*(NEEDED).*\[\(.*\)\]/\/lib\/$TRIPLET\/\1/p" | sort -u
}

# pack_cpio DIR: a gzip'd newc archive on stdout, owned by root, as the kernel unpacks it.
pack_cpio() {
    (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1
}

# make_overlay EXE FILE [PROGRAM-ARG...]: the per-run initramfs for the loaded
# profile: its base, then a layer with the guest scripts, the board's /etc, the
# README, the profile's facts for the guest, and the program with whatever libraries the
# base lacks, in pi's home. With PROGRAM-ARGs (scripts/emulate's), also
# /board/args: "set --" and the arguments, each a word in single quotes, for
# the guest to source. With PROGRAM_CYCLES (scripts/emulate's --cycles), also
# /board/cycles, which the guest puts first among the program's options.
make_overlay() {
    local exe=$1 file=$2 dir a
    shift 2
    dir=$(mktemp -d "$OUT_DIR/overlay.XXXXXX")
    mkdir -p "$dir/board" "$dir/home/pi/can-rs485-demo" "$dir/etc"
    cp "$BOARD_DIR/guest/init" "$dir/init"
    cp "$BOARD_DIR/guest/lib.sh" "$BOARD_DIR"/guest/*.awk "$dir/board/"
    cp -r "$BOARD_DIR/guest/scenarios" "$dir/board/"
    cp -r "$BOARD_DIR/guest/etc/." "$dir/etc/"
    # What the README tells a user to write, for the guest to take word for word.
    cp "$REPO_DIR/README.md" "$dir/board/"
    printf 'BOARD=%s\nCAN=%s\nNO_NODES="%s"\nRENAME_NODES="%s"\nSERIAL0=%s\nPAGE_KB=%s\nCPU_PART=%s\n' \
        "$PROFILE" "$CAN" "$NO_NODES" "$RENAME_NODES" "$SERIAL0" "$PAGE_KB" "$CPU_PART" >"$dir/board/profile"
    if (($#)); then
        printf 'set --' >"$dir/board/args"
        for a in "$@"; do printf " '%s'" "${a//\'/\'\\\'\'}" >>"$dir/board/args"; done
        echo >>"$dir/board/args"
    fi
    [[ -z ${PROGRAM_CYCLES:-} ]] || echo "$PROGRAM_CYCLES" >"$dir/board/cycles"
    chmod 755 "$dir/init"
    cp "$exe" "$dir/home/pi/can-rs485-demo/can-rs485-demo"
    chmod 755 "$dir/home/pi/can-rs485-demo/can-rs485-demo"
    # The release package for this userland's architecture, when there is one.
    cp "$REPO_DIR"/dist/can-rs485-demo_*_"$USERLAND_ARCH".deb "$dir/board/" 2>/dev/null || true
    # The base's files are left out; the program's other libraries come along.
    # shellcheck disable=SC2046 # one path a word
    BASE_LIST=$PROFILE_DIR/base.list copy_closure "$CACHE_DIR/userland-$SUITE-$USERLAND_ARCH" "$dir" \
        $(needed_libs "$exe")
    (cat "$PROFILE_DIR/base.cpio.gz"; pack_cpio "$dir") >"$file"
    rm -rf "$dir"
}

# qemu_args INITRD SCENARIO DEVICES RUN-DIR [KERNEL-ARGS]: sets QEMU_ARGS for one
# boot of the loaded profile, with BOARD_CPUS processors (default 1) where the
# machine lets that be chosen. DEVICES is a comma list of can, uart and uart2
# (a second 16550, where the line is one on PCI) and bench (the test bench: a
# USB RS485 adapter wired to the line through board/wire, and a CAN bus of
# its own beside can0's); the GPIO chip is always there. The console goes to
# RUN-DIR/console.log (with CONSOLE_INPUT, also to the socket
# RUN-DIR/console.sock, which takes keys for it), the RS485 line to
# RUN-DIR/rs485.bin (with bench the wire writes it), the second UART to
# RUN-DIR/uart2.bin; how GPIO levels are
# seen depends on the profile (see gpio_levels_seen).
# shellcheck disable=SC2054 # commas inside QEMU's own option values
qemu_args() {
    local initrd=$1 scenario=$2 devices=$3 run=$4 kargs=${5:-} serial console line bench=
    [[ ,$devices, != *,bench,* ]] || bench=1
    # With the bench the board's UART is one end of the wire, a socket the
    # wire connects to; else a file that takes every byte.
    line=file,id=rs485,path=$run/rs485.bin
    [[ -z $bench ]] || line=socket,id=rs485,path=$run/board.sock,server=on,wait=off
    QEMU_ARGS=("${MACHINE[@]}" -display none -monitor none -no-reboot -nic none
        -kernel "$PROFILE_DIR/vmlinuz" -initrd "$initrd")
    [[ $SMP == yes ]] && QEMU_ARGS+=(-smp "${BOARD_CPUS:-1}")
    [[ -z $QEMU_SUITE ]] || QEMU_ARGS+=(-L "$PROFILE_DIR/qemu/usr/share/qemu")
    # BOOT_DTB: a boot's own copy of the board's device tree (scripts/emulate's).
    [[ -n $DTB ]] && QEMU_ARGS+=(-dtb "${BOOT_DTB:-$PROFILE_DIR/board.dtb}")
    case $GPIO in
        pl061) QEMU_ARGS+=(-trace "enable=pl061_set_output,file=$run/gpio.trace") ;;
        gplev:*) QEMU_ARGS+=(-qmp "unix:$run/qmp.sock,server=on,wait=off") ;;
    esac
    : >"$run/rs485.bin"
    # The console goes to a file; with CONSOLE_INPUT set (scripts/emulate's) to
    # a socket as well, through which the host can type on the console: QEMU
    # logs what the guest writes to the file whether or not the socket has a
    # client, and drops it from the socket when it has none.
    if [[ -n ${CONSOLE_INPUT:-} ]]; then
        QEMU_ARGS+=(-chardev "socket,id=console,path=$run/console.sock,server=on,wait=off,logfile=$run/console.log")
    else
        QEMU_ARGS+=(-chardev "file,id=console,path=$run/console.log")
    fi
    # QEMU's serial ports: 0 is the PL011, 1 the mini UART (on the Pi machines).
    serial=(null null)
    case $CONSOLE in
        pl011) serial[0]=chardev:console console=ttyAMA0 ;;
        mini) serial[1]=chardev:console console=ttyS0,115200 ;;
        # A 16550 on PCI, the first 8250 port: ttyS0.
        pci) QEMU_ARGS+=(-device pci-serial,chardev=console) console=ttyS0,115200 ;;
        *) die "profile $PROFILE: CONSOLE is pl011, mini or pci, not '$CONSOLE'" ;;
    esac
    # Without a UART the 8250 driver gets no port at all: it would make
    # placeholder ttyS nodes, and the mini UART is part of the SoC. The PL011
    # is part of the SoC too, and no boot takes it away. A console on an 8250
    # port keeps it.
    [[ ,$devices, == *,uart,* || $CONSOLE == mini || $CONSOLE == pci ]] || kargs="$kargs 8250.nr_uarts=0"
    case $UART in
        pci) [[ ,$devices, == *,uart,* ]] &&
            QEMU_ARGS+=(-chardev "$line" -device pci-serial,chardev=rs485)
            # The second 16550 comes after the first on the bus: ttyS1.
            [[ ,$devices, == *,uart2,* ]] && : >"$run/uart2.bin" &&
                QEMU_ARGS+=(-chardev "file,id=uart2,path=$run/uart2.bin" -device pci-serial,chardev=uart2) ;;
        pl011) serial[0]=file:$run/rs485.bin ;;
        mini) serial[1]=file:$run/rs485.bin ;;
        *) die "profile $PROFILE: UART is pci, pl011 or mini, not '$UART'" ;;
    esac
    if [[ -n $bench && $UART != pci ]]; then
        QEMU_ARGS+=(-chardev "$line")
        serial[$([[ $UART == pl011 ]] && echo 0 || echo 1)]=chardev:rs485
    fi
    QEMU_ARGS+=(-serial "${serial[0]}")
    [[ ${serial[1]} == null ]] || QEMU_ARGS+=(-serial "${serial[1]}")
    if [[ $CAN == ctucan && ,$devices, == *,can,* ]]; then
        QEMU_ARGS+=(-object can-bus,id=cbus -device ctucan_pci,canbus0=cbus,canbus1=cbus)
        # The bench's other bus: can2 and can3, joined to each other only.
        [[ -z $bench ]] || QEMU_ARGS+=(-object can-bus,id=cbus2 -device ctucan_pci,canbus0=cbus2,canbus1=cbus2)
    fi
    # The USB RS485 adapter: QEMU's usb-serial is an FTDI chip (ftdi_sio, /dev/ttyUSB0).
    # On a machine with PCI, on QEMU's xHCI; a Pi's USB is its SoC's DWC2.
    [[ -z $bench ]] || QEMU_ARGS+=(-chardev "socket,id=adapter,path=$run/adapter.sock,server=on,wait=off")
    [[ -z $bench || $USB_HOST != qemu-xhci ]] || QEMU_ARGS+=(-device qemu-xhci)
    [[ -z $bench ]] || QEMU_ARGS+=(-device usb-serial,chardev=adapter)
    QEMU_ARGS+=(-append "console=$console quiet loglevel=0 panic=1 rdinit=/init $KERNEL_ARGS board.scenario=$scenario board.devices=$devices $kargs")
}

# bench_device: ",bench" when the loaded profile has the bench's devices (a
# USB RS485 adapter and a CAN adapter), for a DEVICES list.
bench_device() { ((${#BENCH_MODULES[@]} == 0)) || echo ,bench; }

# build_wire: board/wire.cpp built with the host's g++ into $WIRE, when older
# than its source. Boots with the bench device need it.
WIRE=$OUT_DIR/wire
build_wire() {
    [[ $WIRE -nt $BOARD_DIR/wire.cpp ]] && return
    mkdir -p "$OUT_DIR"
    # Boots started together (scripts/check-emulate's) may each build it: each
    # into a file of its own, renamed whole.
    g++ -std=c++17 -O2 -Wall -Wextra -Werror -o "$WIRE.$$" "$BOARD_DIR/wire.cpp" && mv "$WIRE.$$" "$WIRE"
}

# start_boot INITRD SCENARIO DEVICES RUN-DIR LIMIT [KERNEL-ARGS]: one boot of the
# loaded profile in the background. Sets BOOT_PID: signal it to stop the boot.
# LIMIT 0: it runs until it ends. Otherwise a slow board must not be cut short
# while it works and a hung one must not run for ever: the guest says its
# uptime on the console every TICK_SECONDS, and the boot is stopped when the
# console stands still for STILL_SECONDS, or after LIMIT seconds in all.
TICK_SECONDS=30 STILL_SECONDS=300
start_boot() {
    local initrd=$1 scenario=$2 devices=$3 run=$4 limit=$5 kargs=${6:-}
    mkdir -p "$run"
    rm -f "$run/console.log" "$run/rs485.bin" "$run/uart2.bin" "$run/gpio.trace" "$run/gpio4.levels" "$run/qmp.sock" \
        "$run/board.sock" "$run/adapter.sock" "$run"/wire* "$run/gpio4.samples" "$run/console.sock"
    : >"$run/console.log"
    ((limit == 0)) || kargs="$kargs board.tick=$TICK_SECONDS"
    qemu_args "$initrd" "$scenario" "$devices" "$run" "$kargs"
    (
        # Out of the terminal's reach: its Ctrl-C is for the caller to pass on
        # or act on (QEMU, and socat in qmp-watch, end at SIGINT even when it
        # was ignored at their start). timeout runs QEMU in a process group of
        # its own; setsid, which execs here (no group leader), in a session.
        if ((limit)); then
            timeout --kill-after=5 "$limit" "$QEMU_CMD" "${QEMU_ARGS[@]}" </dev/null >"$run/qemu.log" 2>&1 &
        else
            setsid "$QEMU_CMD" "${QEMU_ARGS[@]}" </dev/null >"$run/qemu.log" 2>&1 &
        fi
        qemu=$!
        trap 'kill "$qemu" 2>/dev/null' TERM
        local bench=
        [[ ,$devices, != *,bench,* ]] || bench=1
        if [[ $GPIO == gplev:* ]]; then
            # The bench's wire judges each byte by the samples around it.
            WATCH_SAMPLES=$bench setsid "$BOARD_DIR/qmp-watch" "$run" "${GPIO#gplev:}" "$END" >>"$run/qemu.log" 2>&1 &
        fi
        if [[ -n $bench ]]; then
            # shellcheck disable=SC2086 # the leaked bytes, one a word
            setsid "$WIRE" "$run" "$([[ $GPIO == pl061 ]] && echo pl061 || echo levels)" $LINE_LEAK >>"$run/qemu.log" 2>&1 &
        fi
        watch_boot "$run" "$qemu" "$limit" &
        wait "$qemu"
        wait
    ) &
    # shellcheck disable=SC2034 # the caller's
    BOOT_PID=$!
}

# watch_boot RUN-DIR QEMU-PID LIMIT: beside one boot, until QEMU ends. Now and
# then QEMU stays up after the guest has powered off, its monitor already
# closed (seen on raspi3b): once the guest's end marker is on the console, QEMU
# has as long to end by itself as the boot took to reach its scenario (at
# least 10 s), then it is stopped. With a LIMIT, a console that stands still
# for STILL_SECONDS stops the boot too.
watch_boot() {
    local run=$1 qemu=$2 limit=$3 started=$SECONDS size=-1 grown=$SECONDS to_scenario=
    while kill -0 "$qemu" 2>/dev/null; do
        [[ -n $to_scenario ]] || ! grep -q '^board: scenario .* begins' "$run/console.log" ||
            to_scenario=$((SECONDS - started))
        grep -q '^BOARD-END ' "$run/console.log" && break
        if ((limit)); then
            if (($(stat -c %s "$run/console.log") != size)); then
                size=$(stat -c %s "$run/console.log") grown=$SECONDS
            elif ((SECONDS - grown >= STILL_SECONDS)); then
                echo "board: the console stood still for $STILL_SECONDS s: stopped" >>"$run/qemu.log"
                kill "$qemu" 2>/dev/null
                return
            fi
        fi
        sleep 1
    done
    local grace=$((${to_scenario:-10} > 10 ? ${to_scenario:-10} : 10)) t
    for ((t = 0; t < grace * 5; t++)); do
        kill -0 "$qemu" 2>/dev/null || return 0
        sleep 0.2
    done
    echo "board: QEMU still up $grace s after the guest's end marker: stopped" >>"$run/qemu.log"
    kill "$qemu" 2>/dev/null
}

# gpio_levels_seen RUN-DIR N: the levels GPIO N was at during the boot, in
# order, as the host saw them from outside the guest: "0 1" is low at reset,
# then high. The PL061 traces every line; on the Pi machines only GPIO 4 is sampled.
gpio_levels_seen() {
    case $GPIO in
        pl061) sed -n "s/.* setting output $2 to \([01]\)\$/\1/p" "$1/gpio.trace" 2>/dev/null ;;
        gplev:*) if [[ $2 == 4 ]]; then cat "$1/gpio4.levels" 2>/dev/null; else echo "(GPIO $2 is not sampled here)"; fi ;;
    esac | tr '\n' ' ' | sed 's/ $//'
}
