#!/usr/bin/env bash
# `make run` as a person meets it, headless (the display it names is not there): one line to act
# on (the address and the demo account beside it), and the program gets only the arguments the
# user gave, never the build folder. Ctrl+C in the terminal (INT to the whole process group) ends
# both with every line the program wrote in `.run/program.log`; the service stopped by TERM gives
# the line the README shows.
set -uo pipefail
src=${ORVANE_SOURCE_DIR:?}
build=${ORVANE_BUILD_DIR:?}
[[ -x $build/src/main/orvane-uploader && -x $build/service/orvane-service ]] || { echo "skipped: not built"; exit 77; }
base=${ORVANE_TEST_TMP:-${TMPDIR:-/tmp}}
mkdir -p "$base"
root=$(mktemp -d "$base/desktop-run-XXXXXX")
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config XDG_CACHE_HOME=$root/cache
export XDG_RUNTIME_DIR=$root/runtime ORVANE_RUN_DIR=$root/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS API_URL
# A display named that is not there: the program runs headless, and only its address is shown.
dead=79
while [[ -e /tmp/.X11-unix/X$dead || -e /tmp/.X$dead-lock ]]; do dead=$((dead + 1)); done
export DISPLAY=:$dead

passed=0 failed=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; passed=$((passed + 1)); else echo "FAIL $what"; failed=$((failed + 1)); fi
}

exe=$(realpath "$build/src/main/orvane-uploader")
service_exe=$(realpath "$build/service/orvane-service")
# The process of this run whose executable is $1 (this run's XDG_DATA_HOME is in its environment).
pid_of() {
  find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$1" 2>/dev/null | while read -r e; do
    p=$(cut -d/ -f3 <<<"$e")
    grep -qz "^$root/data" <(tr '\0' '\n' <"/proc/$p/environ" | sed -n 's/^XDG_DATA_HOME=//p') 2>/dev/null && echo "$p"
  done | head -n1
}
# scripts/run in a process group of its own, as a terminal starts it; waits for its line.
runner="" pid="" service=""
start() {
  rm -f "$root/out" "$root/err"
  set -m
  (cd "$src" && exec scripts/run "$build" "$@" >"$root/out" 2>"$root/err") &
  runner=$!
  set +m
  # Up to 90 s: a limit that only stops a hang, however busy the machine.
  for _ in $(seq 1 450); do
    grep -q '^Abra no navegador' "$root/out" 2>/dev/null && break
    sleep 0.2
  done
  pid=$(pid_of "$exe") service=$(pid_of "$service_exe")
}
# The runner's status once it ends.
finish() {
  for _ in $(seq 1 450); do
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.2
  done
  wait "$runner"
}
both_gone() { ! kill -0 "$pid" 2>/dev/null && ! kill -0 "$service" 2>/dev/null; }
log_ends() { grep -qF '[Main] encerrando' "$ORVANE_RUN_DIR/program.log"; }

# A dashboard base of the user's own is not the demo's: scripts/run sets the service's.
export VITE_DASHBOARD_URL=https://painel.exemplo.test/dashboard
start --port=0
echo "     $(cat "$root/out")"
first_line=$(cat "$root/out")
check "one line is printed" test "$(wc -l <"$root/out")" -eq 1
check "it names the address and the demo account" grep -qE '^Abra no navegador: http://127\.0\.0\.1:[0-9]+/\?k=[0-9a-f]+  \(conta de demonstração: [^ ]+@[^ ]+ / senha [^ ]+\)$' "$root/out"
args=""
[[ -n $pid ]] && args=$(tr '\0' ' ' <"/proc/$pid/cmdline")
check "the program gets only the user's arguments" test "$args" = "$build/src/main/orvane-uploader --port=0 "
secret=$(sed -n 's/.*?k=\([0-9a-f]*\).*/\1/p' "$root/out")
# The page of a browser without the secret points to the log for the address: there it is, and
# only there (no line of the program's own carries the secret).
check "the address line is kept in the program's log" grep -qxF "$(cat "$root/out")" "$ORVANE_RUN_DIR/program.log"
check "the launch secret is in the program's log on that line only" \
  test "$(grep -cF "$secret" "$ORVANE_RUN_DIR/program.log")" = 1 -a -n "$secret"
# The page's links to the site and the dashboard go to the demo's service, which answers them.
api_url=$(sed -n 's/^api_url=//p' "$ORVANE_RUN_DIR/service.log" | head -n1)
program_env() { [[ -n $pid ]] && tr '\0' '\n' <"/proc/$pid/environ"; }
check "the program gets the service as its site (SITE_URL)" grep -qxF "SITE_URL=$api_url" <(program_env)
check "the program gets the service as its dashboard (DASHBOARD_URL)" grep -qxF "DASHBOARD_URL=$api_url/dashboard" <(program_env)
no_own_dashboard() { [[ -n $pid ]] && ! program_env | grep -q '^VITE_DASHBOARD_URL='; }
check "no dashboard base of the user's environment reaches the program" no_own_dashboard
answers_page() { curl -s -o /dev/null -w '%{http_code} %{content_type}' "$1" | grep -qx "$2 text/html; charset=utf-8"; }
check "the service answers the site's address with a page" answers_page "$api_url/" 200
check "the service answers the dashboard's address with a page" answers_page "$api_url/dashboard/checkin" 401
check "the program's log holds no terminal colour codes" bash -c "! grep -q \$'\\x1b' '$ORVANE_RUN_DIR/program.log'"

# Ctrl+C: the terminal sends INT to every process of the group.
kill -INT -- "-$runner" 2>/dev/null
finish
status=$?
check "Ctrl+C: scripts/run exits with 130" test "$status" = 130
check "Ctrl+C: it says a stop was asked for" \
  test "$(cat "$root/err")" = "Parada pedida (sinal INT); encerrando o programa e o serviço de demonstração"
check "Ctrl+C: the program's last line \"[Main] encerrando\" is in .run/program.log" log_ends
check "Ctrl+C: the service and the program are both gone" both_gone
log_ends || tail -n 5 "$ORVANE_RUN_DIR/program.log" | sed 's/^/     /'

# The service stopped from outside; the README shows what the script then says.
start
# The demo account keeps its password from one start to the next: the line printed before holds.
account() { sed -n 's/.*(conta de demonstração: \(.*\))$/\1/p' <<<"$1"; }
check "the second start prints the first one's demo account and password" \
  test -n "$(account "$first_line")" -a "$(account "$(cat "$root/out")")" = "$(account "$first_line")"
kill -TERM "$service" 2>/dev/null
finish
status=$?
said=$(cat "$root/err")
check "the service stopped by TERM: scripts/run exits with 143" test "$status" = 143
check "it says what the README shows" grep -qF "\"$said\"" <(tr '\n' ' ' <"$src/README.md")
check "the service stopped by TERM: the line names status 143 and TERM" \
  test "$said" = "O serviço de demonstração terminou (status 143, sinal TERM); encerrando o programa"
check "the service stopped by TERM: the program's log is whole" log_ends
check "the service stopped by TERM: the program is gone" both_gone
[[ $status == 143 ]] || echo "     status $status, said: $said"

kill -KILL "$pid" "$service" 2>/dev/null
echo "$passed passed, $failed failed"
# A passing run leaves nothing behind; a failing one keeps its files to look at.
((failed == 0)) || exit 1
[[ -n ${ORVANE_KEEP_TEST_DIRS:-} ]] || rm -rf "$root"
