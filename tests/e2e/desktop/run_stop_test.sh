#!/usr/bin/env bash
# How `make run` ends: when the service or the program ends by itself, scripts/run names it and its
# status, stops the other and exits with that status; a signal to the script (Ctrl+C) is said to be
# a stop asked for, on every try, stops both, and what the program writes until its end reaches
# .run/program.log.
# Stand-ins that start at once take the service's and the program's places, so each case is quick.
# Like the real ones they take INT and TERM themselves (a handler of their own overrides the
# ignored INT a script's background job inherits): the service ends by the signal it got, the
# program writes its last line and ends with 0.
set -uo pipefail
src=${ORVANE_SOURCE_DIR:?}
base=${ORVANE_TEST_TMP:-${TMPDIR:-/tmp}}
mkdir -p "$base"
root=$(mktemp -d "$base/desktop-run-stop-XXXXXX")
export ORVANE_RUN_DIR=$root/run STUB_DIR=$root/pids
mkdir -p "$root/build/service" "$root/build/src/main" "$STUB_DIR"
unset DISPLAY WAYLAND_DISPLAY
cat >"$root/build/service/orvane-service" <<'PL'
#!/usr/bin/perl
open(my $pid, '>', "$ENV{STUB_DIR}/service") or die; print $pid "$$\n"; close $pid;
$| = 1;
print "api_url=http://127.0.0.1:9/\ndemo_email=demo\@example.com\ndemo_password=segredo\nready\n";
for my $name ('INT', 'TERM') {
  $SIG{$name} = sub { $SIG{$_[0]} = 'DEFAULT'; kill $_[0], $$; };
}
sleep 1 while 1;
PL
cat >"$root/build/src/main/orvane-uploader" <<'PL'
#!/usr/bin/perl
open(my $pid, '>', "$ENV{STUB_DIR}/program") or die; print $pid "$$\n"; close $pid;
$| = 1;
print "start_address=http://127.0.0.1:9/?k=00\n";
if ($ENV{STUB_EXIT} ne '') { select(undef, undef, undef, 0.5); exit $ENV{STUB_EXIT}; }
for my $name ('INT', 'TERM') {
  $SIG{$name} = sub { print "[Main] encerrando\n"; exit 0; };
}
sleep 1 while 1;
PL
chmod +x "$root/build/service/orvane-service" "$root/build/src/main/orvane-uploader"

passed=0 failed=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; passed=$((passed + 1)); else echo "FAIL $what"; failed=$((failed + 1)); fi
}
alive() { kill -0 "$1" 2>/dev/null; }
gone() { ! alive "$1"; }

# Starts scripts/run and waits for its line; its own process group, as a terminal gives it (a
# background job of a script would ignore SIGINT).
runner=""
start() {
  rm -f "$STUB_DIR"/* "$root/out" "$root/err"
  set -m
  (cd "$src" && exec scripts/run "$root/build" >"$root/out" 2>"$root/err") &
  runner=$!
  set +m
  # Up to 30 s for stand-ins that start at once: a limit that only stops a hang.
  for _ in $(seq 1 300); do
    [[ -s $STUB_DIR/program ]] && grep -q '^Abra no navegador' "$root/out" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# The runner's status once it ends (it must end soon).
finish() {
  for _ in $(seq 1 300); do
    alive "$runner" || break
    sleep 0.1
  done
  wait "$runner"
}

# case: what ends | how | expected status | expected message (empty: none) | the program's last
# line in .run/program.log (the script stopped it)
cases=(
  "service|kill -TERM|143|O serviço de demonstração terminou (status 143, sinal TERM); encerrando o programa|yes"
  "program|kill -KILL|137|O programa terminou (status 137, sinal KILL); encerrando o serviço de demonstração|no"
  "program|STUB_EXIT=3|3|O programa terminou (status 3); encerrando o serviço de demonstração|no"
  "program|STUB_EXIT=0|0|O programa terminou (status 0); encerrando o serviço de demonstração|no"
  "script|kill -INT|130|Parada pedida (sinal INT); encerrando o programa e o serviço de demonstração|yes"
  "script|kill -TERM|143|Parada pedida (sinal TERM); encerrando o programa e o serviço de demonstração|yes"
  # the terminal closed
  "script|kill -HUP|129|Parada pedida (sinal HUP); encerrando o programa e o serviço de demonstração|yes"
)
# Ctrl+C in a terminal (INT to every process of the script's group), ten times: a race lost once
# is a fault.
for _ in $(seq 1 10); do
  cases+=("group|kill -INT --|130|Parada pedida (sinal INT); encerrando o programa e o serviço de demonstração|yes")
done
for c in "${cases[@]}"; do
  IFS='|' read -r what how want message last_line <<<"$c"
  if [[ $how == STUB_EXIT=* ]]; then export "$how"; else export STUB_EXIT=; fi
  if ! start; then
    check "$what ($how): scripts/run prints its line" false
    kill -TERM -- "-$runner" 2>/dev/null
    continue
  fi
  service=$(cat "$STUB_DIR/service") program=$(cat "$STUB_DIR/program")
  case $what in
    service) $how "$service" ;;
    program) [[ $how == kill* ]] && $how "$program" ;;
    # a signal to the script alone, as `kill` from another terminal sends it
    script) $how "$runner" ;;
    # Ctrl+C in a terminal: INT to every process of the group.
    group) $how "-$runner" ;;
  esac
  finish
  status=$?
  err=$(cat "$root/err")
  check "$what ($how): scripts/run exits with $want" test "$status" = "$want"
  if [[ -n $message ]]; then
    check "$what ($how): it says so" test "$err" = "$message"
  else
    check "$what ($how): it says nothing" test -z "$err"
  fi
  [[ $status == "$want" && $err == "$message" ]] || echo "     status $status, said: $err"
  if [[ $last_line == yes ]]; then
    check "$what ($how): the program's last line is in .run/program.log" grep -qxF '[Main] encerrando' "$ORVANE_RUN_DIR/program.log"
  fi
  check "$what ($how): the service and the program are both gone" bash -c "! kill -0 $service 2>/dev/null && ! kill -0 $program 2>/dev/null"
  kill -KILL "$service" "$program" 2>/dev/null
done

# The script's output read through a pipe that is closed after its line (a terminal emulator or a
# tool that went away): the service ending then still stops the program, though the script cannot
# say so any more.
export STUB_EXIT=
rm -f "$STUB_DIR"/*
set -m
(cd "$src" && exec scripts/run "$root/build" 2>&1 | head -n 1 >"$root/out") &
runner=$!
set +m
for _ in $(seq 1 300); do
  [[ -s $STUB_DIR/program && -s $root/out ]] && break
  sleep 0.1
done
service=$(cat "$STUB_DIR/service" 2>/dev/null) program=$(cat "$STUB_DIR/program" 2>/dev/null)
check "closed output: the line was read" grep -q '^Abra no navegador' "$root/out"
kill -TERM "$service" 2>/dev/null
for _ in $(seq 1 300); do
  alive "$program" || break
  sleep 0.1
done
check "closed output: the service ended and the program was stopped" gone "$program"
finish >/dev/null 2>&1
kill -KILL "$service" "$program" 2>/dev/null

echo "$passed passed, $failed failed"
((failed == 0)) || exit 1
[[ -n ${ORVANE_KEEP_TEST_DIRS:-} ]] || rm -rf "$root"
