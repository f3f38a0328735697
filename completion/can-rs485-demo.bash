# shellcheck shell=bash
# Bash completion for can-rs485-demo: the option names, the CAN interfaces for
# --can and --peer-can, the serial ports for --serial and a USB adapter's for
# --peer-serial, a few percents for --peer-load; the other numbers are left to
# the user.
# bash-completion loads it from completions/can-rs485-demo on the first Tab.

# _can_rs485_demo_interfaces CUR PREFIX: the interfaces of /sys/class/net that
# are CAN (type 280, ARPHRD_CAN), and those whose type cannot be read.
_can_rs485_demo_interfaces() {
  local dev name type
  for dev in /sys/class/net/*; do
    [ -e "$dev" ] || continue
    name=${dev##*/}
    [[ $name == "$1"* ]] || continue
    if ! read -r type 2>/dev/null <"$dev/type" || [ "$type" = 280 ]; then
      COMPREPLY+=("$2$name")
    fi
  done
}

# _can_rs485_demo_ports CUR PREFIX [usb]: the names a Pi's header UART goes by
# (with usb: a USB adapter's ports), else any file when none fits what is typed
# (a USB adapter, a path of one's own).
_can_rs485_demo_ports() {
  local dev found=0 cur=$1 prefix=$2
  local -a ports=(/dev/ttyAMA* /dev/ttyS* /dev/serial*)
  [ "${3:-}" = usb ] && ports=(/dev/ttyUSB* /dev/ttyACM*)
  for dev in "${ports[@]}"; do
    [ -e "$dev" ] || continue
    [[ $dev == "$cur"* ]] || continue
    COMPREPLY+=("$prefix$dev")
    found=1
  done
  if [ $found -eq 0 ]; then
    compopt -o filenames 2>/dev/null
    while IFS= read -r dev; do
      [ -n "$dev" ] && COMPREPLY+=("$prefix$dev")
    done <<<"$(compgen -f -- "$cur")"
  fi
}

_can_rs485_demo() {
  local cur=${COMP_WORDS[COMP_CWORD]} opt='' prefix='' word i
  local -a given=()
  # "--opt=value": a COMP_WORDBREAKS with '=' (bash's default) splits it into
  # "--opt" "=" "value"; without '=' it is one word, and so is each reply.
  if [ "$cur" = = ] && [ "$COMP_CWORD" -ge 1 ]; then
    opt=${COMP_WORDS[COMP_CWORD - 1]}
    cur=''
  elif [ "$COMP_CWORD" -ge 2 ] && [ "${COMP_WORDS[COMP_CWORD - 1]}" = = ]; then
    opt=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == --*=* ]]; then
    opt=${cur%%=*}
    prefix=$opt=
    cur=${cur#*=}
  elif [ "$COMP_CWORD" -ge 1 ]; then
    opt=${COMP_WORDS[COMP_CWORD - 1]}
  fi

  COMPREPLY=()
  case $opt in
    --can | --peer-can) _can_rs485_demo_interfaces "$cur" "$prefix"; return 0 ;;
    --serial) _can_rs485_demo_ports "$cur" "$prefix"; return 0 ;;
    --peer-serial) _can_rs485_demo_ports "$cur" "$prefix" usb; return 0 ;;
    --peer-load)
      for word in 10 50 100; do
        [[ $word == "$cur"* ]] && COMPREPLY+=("$prefix$word")
      done
      return 0 ;;
    --bitrate | --gpio | --cycles) return 0 ;;
  esac

  # The program takes no arguments: only options, each offered once.
  for ((i = 1; i < COMP_CWORD; i++)); do
    given+=("${COMP_WORDS[i]%%=*}")
  done
  for word in --can --bitrate --serial --gpio --cycles --peer-can --peer-serial --peer-load \
    --help --version; do
    [[ $word == "$cur"* ]] || continue
    [[ " ${given[*]} " == *" $word "* ]] && continue
    COMPREPLY+=("$word")
  done
  return 0
}
complete -F _can_rs485_demo can-rs485-demo
