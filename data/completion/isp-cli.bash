# bash completion for isp-cli: options, the port (serial devices of /dev and
# /dev/serial/by-id, or OVERWRITE), the mode word after a port, and the
# region (REG=...) and serial-number (SetSN, SetSN=) parameters after it.
# Installed to share/bash-completion/completions/isp-cli.

# The serial devices offered as ports. _ISP_CLI_DEV (default /dev) is the
# device folder, so that the completion can be tried on a made-up tree.
_isp_cli_ports() {
  local dev=${_ISP_CLI_DEV:-/dev} p
  for p in "$dev"/serial/by-id/* "$dev"/ttyS* "$dev"/ttyUSB* "$dev"/ttyACM*; do
    [ -e "$p" ] && printf '%s\n' "$p"
  done
}

_isp_cli() {
  local options="--restart --slow --rs485 --direct --manual --expander-server --json --list
                 --product-data --help --version --"
  local modes="AUTO FULLAUTO AUTODEFAULT FULLAUTODEFAULT"
  local later="REG=W= REG=B= REG=G= REG=Y= REG= SetSN SetSN="

  # The words up to the cursor, split at blanks only: bash's own split also
  # cuts at "=" and ":", which REG=W= and device names contain.
  local line=${COMP_LINE:0:COMP_POINT} cur=""
  local -a words
  read -ra words <<<"$line"
  if [[ $line != *[[:space:]] && ${#words[@]} -gt 0 ]]; then
    cur=${words[-1]}
    unset 'words[-1]'
  fi

  # Count the parameters before the cursor (options and the file of
  # --product-data are not parameters; after "--" every word is one).
  local i w prev="" nparams=0 ended=0
  for ((i = 1; i < ${#words[@]}; i++)); do
    w=${words[i]}
    if ((ended == 0)) && [[ $prev == --product-data ]]; then
      prev=""
      continue
    fi
    prev=$w
    if ((ended == 0)) && [[ $w == -- ]]; then
      ended=1
    elif ((ended == 1)) || [[ $w != --* ]]; then
      nparams=$((nparams + 1))
    fi
  done

  local -a candidates=()
  if ((ended == 0)) && [[ $prev == --product-data ]]; then
    mapfile -t candidates < <(compgen -f -- "$cur")
  elif ((ended == 0)) && [[ $cur == --* ]]; then
    mapfile -t candidates < <(compgen -W "$options" -- "$cur")
  elif ((nparams == 0)); then
    mapfile -t candidates < <(compgen -W "$(_isp_cli_ports) OVERWRITE" -- "$cur")
  elif ((nparams == 1)); then
    # The mode word is read in any case: "fu" offers FULLAUTO.
    mapfile -t candidates < <(compgen -W "$modes" -- "${cur^^}")
  else
    mapfile -t candidates < <(compgen -W "$later" -- "$cur")
  fi

  # Bash replaces only the part of the word after its last break character
  # ("=" or ":"): offer that part.
  local head=${cur%"${cur##*[=:]}"}
  COMPREPLY=()
  for w in "${candidates[@]}"; do
    w=${w#"$head"}
    [ -n "$w" ] && COMPREPLY+=("$w")
  done
  # Words that end in "=" take more text: no blank after them.
  if ((${#candidates[@]} == 1)) && [[ ${candidates[0]} == *= && ${candidates[0]} != REG=?= ]]; then
    compopt -o nospace 2>/dev/null || true
  fi
  # A --product-data file may be a folder on the way.
  if ((ended == 0)) && [[ $prev == --product-data ]]; then
    compopt -o filenames 2>/dev/null || true
  fi
}

complete -F _isp_cli isp-cli
