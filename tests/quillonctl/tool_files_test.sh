#!/usr/bin/env bash
# The files generated from the programs themselves: each man page and each completion script
# names every command, and the bash script completes as a user types.
#   tool_files_test.sh QUILLONCTL MAN_PAGE EMULATOR_MAN_PAGE BASH_COMPLETION ZSH_COMPLETION
set -euo pipefail
quillonctl=$1
man_page=$2
emulator_man_page=$3
bash_completion=$4
zsh_completion=$5
fail() { echo "FAIL: $*" >&2; exit 1; }

# The commands, from the program's own list.
# A command's line is its path (lowercase words), then its options and arguments; its
# description follows on a line of its own, further in.
mapfile -t commands < <("$quillonctl" --help |
  awk '/^Commands:/ { on = 1; next }
       on && /^  [a-z]/ { path = ""
                          for (i = 1; i <= NF && $i ~ /^[a-z][a-z-]*$/; i++) path = path (path ? " " : "") $i
                          print path }
       on && !/^  / { on = 0 }')
[ "${#commands[@]}" -ge 19 ] || fail "--help lists ${#commands[@]} commands"

for command in "${commands[@]}"; do
  grep -qE "^$command( |\$)" <(sed 's/\\-/-/g' "$man_page" | grep -v '^\.') ||
    fail "the man page does not name \"$command\""
  parent=${command% *}
  leaf=${command##* }
  [ "$parent" = "$command" ] && parent=
  for script in "$bash_completion" "$zsh_completion"; do
    grep -qF "'$parent:$leaf') return 0" "$script" || fail "$script lacks \"$command\""
  done
done
grep -q "^\.TH QUILLON-DRIVER-EMULATOR \"1\"" "$emulator_man_page" || fail "no emulator man page"
grep -q 'fault' "$emulator_man_page" || fail "the emulator's man page lacks its options"

# What bash offers after the words typed so far.
offered() {
  bash -c 'source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); _quillonctl
    printf "%s\n" "${COMPREPLY[@]}"' _ "$bash_completion" quillonctl "$@"
}
[ "$(offered se)" = settings ] || fail "se: $(offered se)"
[ "$(offered settings s)" = set ] || fail "settings s: $(offered settings s)"
[ "$(offered --ports 1-2 tr)" = "$(printf 'train\ntrigger')" ] || fail "--ports 1-2 tr"
[ -z "$(offered --host "")" ] || fail "a value of --host offered words"
[ "$(offered settings set detection.sens)" = detection.sensitivity= ] ||
  fail "settings set detection.sens: $(offered settings set detection.sens)"
offered settings get "" | grep -x training.dataFile >/dev/null || fail "settings get: no keys"
offered completion "" | grep -x zsh >/dev/null || fail "completion: no shells"

if command -v zsh >/dev/null; then
  zsh -n "$zsh_completion" || fail "the zsh script does not parse"
fi
echo "tool files test passed"
