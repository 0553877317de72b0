#!/usr/bin/env bash
# Loads the bash completion of isp-cli as bash-completion would (sourcing the
# installed file) and checks the words it offers on a made-up /dev tree.
#   completion_check.sh COMPLETION_FILE
set -euo pipefail
file=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

dev=$work/dev
mkdir -p "$dev/serial/by-id"
touch "$dev/ttyS0" "$dev/ttyS1" "$dev/ttyUSB0" "$dev/ttyACM3" "$dev/tty1" "$dev/ttyAMA0" \
      "$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0"
touch "$work/product-data.json"

# shellcheck disable=SC1090
source "$file"
[[ $(complete -p isp-cli) == *"-F _isp_cli"*isp-cli ]] || { echo "isp-cli has no completion"; exit 1; }
export _ISP_CLI_DEV=$dev

fails=0
# offers LINE WANT...: the completion of LINE (cursor at its end) is exactly WANT.
offers() {
  local line=$1
  shift
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _isp_cli isp-cli "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]:-}"
  local got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
  want=$(printf '%s\n' "$@" | sort)
  if [ "$got" != "$want" ]; then
    echo "completion of '$line':"
    echo "  got:  $(echo "$got" | tr '\n' ' ')"
    echo "  want: $(echo "$want" | tr '\n' ' ')"
    fails=$((fails + 1))
  fi
}

ports=("$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0" "$dev/ttyS0" "$dev/ttyS1"
       "$dev/ttyUSB0" "$dev/ttyACM3")
offers "isp-cli " "${ports[@]}" OVERWRITE
offers "isp-cli $dev/ttyU" "$dev/ttyUSB0"
offers "isp-cli $dev/serial/by-id/u" "$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0"
offers "isp-cli --slow --rs485 " "${ports[@]}" OVERWRITE
offers "isp-cli --r" --restart --rs485
offers "isp-cli --e" --expander-server
offers "isp-cli --product-data $work/pro" "$work/product-data.json"
offers "isp-cli --product-data $work/product-data.json " "${ports[@]}" OVERWRITE
offers "isp-cli 3 " AUTO FULLAUTO AUTODEFAULT FULLAUTODEFAULT
offers "isp-cli $dev/ttyUSB0 fu" FULLAUTO FULLAUTODEFAULT
offers "isp-cli --json 3 AUTOD" AUTODEFAULT
offers "isp-cli 3 AUTO " REG=W= REG=B= REG=G= REG=Y= REG= SetSN SetSN=
# Bash splits the word at "=": the part after the last "=" is completed.
offers "isp-cli 3 AUTO REG=" W= B= G= Y=
offers "isp-cli 3 AUTO REG=W=0 S" SetSN SetSN=
offers "isp-cli -- 3 AUTO " REG=W= REG=B= REG=G= REG=Y= REG= SetSN SetSN=
offers "isp-cli -- --x " AUTO FULLAUTO AUTODEFAULT FULLAUTODEFAULT
if ((fails)); then
  echo "$fails completion(s) wrong"
  exit 1
fi
echo "bash completion of isp-cli: all words as expected"
