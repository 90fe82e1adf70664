#!/usr/bin/env bash
# brisel-sim's man page, bash completion and cmake --install (see
# Tests/Tools/CMakeLists.txt): BUILD MAN COMPLETION PREFIX. Prints each
# failure and exits 1 if any.
set -uo pipefail
build=$1 man=$2 completion=$3 prefix=$4
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

page=$(MANWIDTH=80 man -l "$man" 2>&1) || fail "man -l $man: $page"
for text in "NAME" "put the Brisel reset driver on a simulated board" "EXAMPLES" "Exit status:" \
            "--print-level LEVEL" "--expect OUTCOME[,OUTCOME]" "--context N" "Build variants (--variant NAME):"; do
  grep -qF -- "$text" <<<"$page" || fail "the man page has no '$text'"
done

completes() {  # WORDS... -> what the completion offers for the last word
  (source "$completion" && COMP_WORDS=("$@") && COMP_CWORD=$(($# - 1)) && _brisel_sim && echo "${COMPREPLY[*]}")
}
check() {  # EXPECTED WORDS...
  local expected=$1
  shift
  local got
  got=$(completes "$@")
  [ "$got" = "$expected" ] || fail "completing '$*': '$got', not '$expected'"
}
check "--print-level" brisel-sim --pri
check "--gtkw" brisel-sim --vcd out.vcd --gt
check "pci-uart-bridge1 pci-uart-bridge2" brisel-sim --variant pci-uart-bri
check "warm" brisel-sim reset w
check "cold-reset cpu-reset" brisel-sim --expect c
check "0x2F8=stuck" brisel-sim --uart 0x3F8=stuck --uart 0x2F8=st
check "load" brisel-sim lo
check "--first" brisel-sim diff --fi

rm -rf "$prefix"
if out=$(cmake --install "$build" --prefix "$prefix" 2>&1); then
  for file in bin/brisel-sim lib/brisel/brisel-sim lib/brisel/brisel-sandbox lib/brisel/host/Brisel-default.so \
              share/man/man1/brisel-sim.1 share/bash-completion/completions/brisel-sim; do
    [ -e "$prefix/$file" ] || fail "cmake --install left no $file"
  done
  run=$("$prefix/bin/brisel-sim" --print-level 0x40 reset warm 2>&1) || fail "the installed brisel-sim: $run"
  grep -q "^Outcome:       warm-reset$" <<<"$run" || fail "the installed brisel-sim printed: $run"
else
  fail "cmake --install: $out"
fi
rm -rf "$prefix"
exit $((failures > 0))
