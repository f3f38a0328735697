# Host-side helpers shared by board/build, board/system-test and
# scripts/emulate. Source it; it defines functions and paths, and runs nothing.

BOARD_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BOARD_DIR")
OUT_DIR=${BOARD_OUT:-$REPO_DIR/build/board}
CACHE_DIR=$OUT_DIR/cache
DEFAULT_EXE=$REPO_DIR/build/armhf/can-rs485-demo
SUITE=bookworm

say() { printf 'board: %s\n' "$*" >&2; }
die() { say "$*"; exit 2; }

# Host tools, by the Debian package that brings them.
HOST_PACKAGES=(
    qemu-system-arm:qemu-system-arm
    mmdebstrap:mmdebstrap
    arm-linux-gnueabihf-gcc:gcc-arm-linux-gnueabihf
    make:make
    cpio:cpio
    gzip:gzip
    xz:xz-utils
    timeout:coreutils
)

apt_updated=
apt_update() {
    [[ -n $apt_updated ]] && return
    say "apt-get update"
    apt-get update -qq >&2 || die "apt-get update failed"
    apt_updated=1
}

ensure_host() {
    local want=() entry
    for entry in "${HOST_PACKAGES[@]}"; do
        command -v "${entry%%:*}" >/dev/null || want+=("${entry#*:}")
    done
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        say "adding the armhf architecture to dpkg"
        dpkg --add-architecture armhf
        apt_update
    fi
    if ((${#want[@]})); then
        apt_update
        say "installing ${want[*]}"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${want[@]}" >&2 \
            || die "could not install ${want[*]}"
    fi
}

# The ABI changes with every kernel upload and old ones leave the archive,
# so ask the metapackage each time instead of remembering it.
kernel_release() {
    apt-cache depends linux-image-armmp-lpae:armhf 2>/dev/null |
        sed -n 's/^ *Depends: linux-image-\(.*-armmp-lpae\):armhf$/\1/p' | head -n1
}

# fetch_debs DIR PACKAGE...: apt-get download into DIR.
fetch_debs() {
    mkdir -p "$1"
    (cd "$1" && shift && apt-get download -qq "$@" >&2 2>/dev/null)
}

# The kernel package's own version, so headers and sources match it exactly.
deb_version() { dpkg-deb -f "$1" Version; }

ELF_LIB_DIRS=(/lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf /usr/libexec/sudo /lib /usr/lib)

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
        from=/usr/arm-linux-gnueabihf/lib/${p##*/}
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
    for lib in $(arm-linux-gnueabihf-readelf -d "$from" 2>/dev/null |
        sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        for d in "${ELF_LIB_DIRS[@]}"; do
            if [[ -e $src$d/$lib ]]; then _copy_one "$src" "$dest" "$d/$lib"; continue 2; fi
        done
        [[ -e /usr/arm-linux-gnueabihf/lib/$lib ]] || die "$p needs $lib, found nowhere"
        _copy_one "$src" "$dest" "/lib/arm-linux-gnueabihf/$lib"
    done
}

# needed_libs ELF...: the guest paths of the shared libraries the files need.
needed_libs() {
    arm-linux-gnueabihf-readelf -d "$@" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\/lib\/arm-linux-gnueabihf\/\1/p' | sort -u
}

# pack_cpio DIR: a gzip'd newc archive on stdout, owned by root, as the kernel unpacks it.
pack_cpio() {
    (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1
}

# make_overlay EXE IMAGE-DIR FILE: the per-run initramfs layer: the guest
# scripts, the board's /etc, and the program with whatever libraries the base
# lacks, in pi's home.
make_overlay() {
    local exe=$1 kdir=$2 file=$3 dir
    dir=$(mktemp -d "$OUT_DIR/overlay.XXXXXX")
    mkdir -p "$dir/board" "$dir/home/pi/can-rs485-demo" "$dir/etc"
    cp "$BOARD_DIR/guest/init" "$dir/init"
    cp "$BOARD_DIR/guest/lib.sh" "$BOARD_DIR/guest/interleave.awk" "$dir/board/"
    cp -r "$BOARD_DIR/guest/scenarios" "$dir/board/"
    cp -r "$BOARD_DIR/guest/etc/." "$dir/etc/"
    chmod 755 "$dir/init"
    cp "$exe" "$dir/home/pi/can-rs485-demo/can-rs485-demo"
    chmod 755 "$dir/home/pi/can-rs485-demo/can-rs485-demo"
    # The base's files are left out; the program's other libraries come along.
    BASE_LIST=$kdir/base.list copy_closure "$CACHE_DIR/userland-$SUITE" "$dir" $(needed_libs "$exe")
    (cat "$kdir/base.cpio.gz"; pack_cpio "$dir") >"$file"
    rm -rf "$dir"
}

# qemu_args KERNEL-DIR INITRD SCENARIO DEVICES RUN-DIR [KERNEL-ARGS]: sets QEMU_ARGS for one
# boot, with BOARD_CPUS processors (default 1). DEVICES is a comma list of can and uart; the GPIO chip (the PL061) is
# always there. The console goes to RUN-DIR/console.log, the RS485 line to
# RUN-DIR/rs485.bin, and every change of the PL061's outputs to RUN-DIR/gpio.trace.
qemu_args() {
    local kdir=$1 initrd=$2 scenario=$3 devices=$4 run=$5 kargs=${6:-}
    QEMU_ARGS=(-M virt,highmem=off -cpu cortex-a15 -smp "${BOARD_CPUS:-1}" -m 1024
        -display none -monitor none -no-reboot -nic none
        -serial "file:$run/console.log"
        -kernel "$kdir/vmlinuz" -initrd "$initrd"
        -trace "enable=pl061_set_output,file=$run/gpio.trace"
        -append "console=ttyAMA0 quiet loglevel=0 panic=1 rdinit=/init board.scenario=$scenario $kargs")
    if [[ ,$devices, == *,can,* ]]; then
        QEMU_ARGS+=(-object can-bus,id=cbus -device ctucan_pci,canbus0=cbus,canbus1=cbus)
    fi
    if [[ ,$devices, == *,uart,* ]]; then
        : >"$run/rs485.bin"
        QEMU_ARGS+=(-chardev "file,id=rs485,path=$run/rs485.bin" -device pci-serial,chardev=rs485)
    fi
}

# start_boot KERNEL-DIR INITRD SCENARIO DEVICES RUN-DIR SECONDS [KERNEL-ARGS]:
# one boot in the background, stopped after SECONDS (0: never) if the guest
# does not power off by itself. Sets BOOT_PID: signal it to stop the boot.
start_boot() {
    local kdir=$1 initrd=$2 scenario=$3 devices=$4 run=$5 limit=$6
    mkdir -p "$run"
    rm -f "$run/console.log" "$run/rs485.bin" "$run/gpio.trace"
    : >"$run/console.log"
    qemu_args "$kdir" "$initrd" "$scenario" "$devices" "$run" "${7:-}"
    timeout --kill-after=5 "$limit" qemu-system-arm "${QEMU_ARGS[@]}" </dev/null >"$run/qemu.log" 2>&1 &
    BOOT_PID=$!
}
