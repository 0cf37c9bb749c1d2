# The Windows end-to-end program (tests/windows/e2e, opcda_e2e.exe, built with the COM tests)
# under Wine against the out-of-process COM stand-in, in a console and as a service of Wine's
# service manager. It publishes into a file (published.txt: "<acceptedMs> <topic> <payload>"
# lines) through the outbox and its SQLite store, and serves the status page, whose /healthz and
# /metrics are fetched from this side (Wine's sockets are the host's). Sourced by
# scripts/test-windows --full, after WINEPREFIX, WINE64 and WINESERVER are set.
#
# Every step registers a stand-in of its own (a new class id: stand_in_server.exe --register
# prints it) and ends it by its process id before the next step (--unregister), so that no
# activation can reach a stand-in another step or test left running.

# The start configuration of the COM run: one device reading three items of the stand-in
# (Item.N reads N).
windows_program_start_config() {
  cat <<'JSON'
{
  "id": "windows-com", "driverType": "opcda", "groupId": "windows",
  "device": {"settings": {"interval": 1}},
  "tables": [{
    "id": "line",
    "device": {
      "settings": {"host": "", "progId": "StandIn.Server.1", "interval": 1},
      "tags": [
        {"id": "a", "itemId": "Item.1"}, {"id": "b", "itemId": "Item.2"}, {"id": "c", "itemId": "Item.3"}
      ]
    },
    "devices": [{"id": "press1"}]
  }]
}
JSON
}

# windows_settings LOG HOLD [PORT]: the program's settings (etc/settings.json); LOG is "stdout"
# or "file" (driver.log), HOLD true keeps everything in the outbox's store; with PORT the status
# page listens on 127.0.0.1:PORT.
windows_settings() {
  local status=
  [[ -n ${3:-} ]] && status=$',\n "status": {"listen": "127.0.0.1:'"$3"$'"}'
  cat <<JSON
{"project": "e2e",
 "log": {"level": 4, "format": "text", "output": "$1", "outputFile": "driver.log"},
 "opcda": {"access": "com"},
 "client": {"syncInterval": 0.5},
 "store": {"path": "store"},
 "sink": {"file": "published.txt", "hold": $2}$status}
JSON
}

# A loopback port nothing listens on now.
windows_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# windows_status_check RUN PORT WHAT: the status page of the running program, once it has
# published its three messages: /healthz answers 200 with no reasons, and /metrics carries the
# driver's figures (started, the file sink up, the OPC DA connection up, the device's messages
# and the total, three or more). Retried for up to 10 s; the answers stay in RUN/healthz.txt and
# RUN/metrics.txt.
windows_status_check() {
  local run=$1 port=$2 what=$3 code=0 url="http://127.0.0.1:$2" bad n line name
  for _ in $(seq 1 20); do
    code=$(curl -s -o "$run/healthz.txt" -w '%{http_code}' -m 5 "$url/healthz" || true)
    curl -s -o "$run/metrics.txt" -m 5 "$url/metrics" || true
    bad=
    [[ $code == 200 && $(cat "$run/healthz.txt") == '{"reasons":[],"status":"ok"}' ]] ||
      bad="/healthz answered $code: $(cat "$run/healthz.txt" 2>/dev/null)"
    for line in 'opcda_driver_started 1' 'opcda_driver_broker_connected 1' \
      'opcda_driver_opcda_clients_connected 1'; do
      [[ -n $bad ]] && break
      grep -qxF "$line" "$run/metrics.txt" 2>/dev/null || bad="/metrics has no line \"$line\""
    done
    for name in 'opcda_driver_points_published_total' \
      'opcda_driver_device_points_published_total{table="line",device="press1"}'; do
      [[ -n $bad ]] && break
      n=$(awk -v k="$name" '$1 == k { print $2 }' "$run/metrics.txt" 2>/dev/null)
      ((${n:-0} >= 3)) || bad="/metrics: $name is ${n:-missing} (want 3 or more)"
    done
    [[ -z $bad ]] && { echo "$what: /healthz ok, /metrics with the driver's figures"; return 0; }
    sleep 0.5
  done
  echo "$what: $bad" >&2
  return 1
}

# windows_run_prepare BUILD_DIR NAME: a fresh BUILD_DIR/NAME holding the program, the stand-in,
# the schema and the start configuration; sets the caller's run.
windows_run_prepare() {
  run="$1/$2"
  rm -rf "$run"
  mkdir -p "$run/etc"
  windows_program_start_config >"$run/start.json"
  cp "$1/e2e/opcda_e2e.exe" "$1/stand_in_server.exe" schema.js "$run/"
}

# windows_standin_register RUN ARGS...: registers a stand-in of its own for the next step; sets
# the caller's clsid.
windows_standin_register() {
  local run=$1
  shift
  clsid=$(cd "$run" && "$WINE64" ./stand_in_server.exe --register "$@" 2>>"$run/wine.log" | tr -d '\r')
  [[ $clsid =~ ^\{[0-9A-Fa-f-]+\}$ ]] || { echo "the COM stand-in did not register ($clsid)" >&2; return 1; }
}

# windows_standin_end RUN CLSID: ends the step's stand-in (by its pid, waiting for it) and
# removes its registration; fails when a process of that class still runs after.
windows_standin_end() {
  (cd "$1" && "$WINE64" ./stand_in_server.exe --unregister) 2>>"$1/wine.log" || true
  for _ in $(seq 1 50); do
    pgrep -f -- "--clsid .${2:1:36}" >/dev/null || return 0
    sleep 0.1
  done
  echo "the stand-in of class $2 still runs after its step" >&2
  return 1
}

# windows_program_wait_data RUN FROM N: waits up to 120 s until published.txt holds N messages
# with the stand-in's values after its first FROM lines.
windows_program_wait_data() {
  local run=$1 from=$2 n=$3
  for _ in $(seq 1 1200); do
    (($(tail -n +"$((from + 1))" "$run/published.txt" 2>/dev/null |
      grep -c '"fields":{"a":1,"b":2,"c":3[,}]') >= n)) && return 0
    sleep 0.1
  done
  return 1
}

# windows_console_stop PID RUN: Ctrl-C, then waits up to 30 s; sets the caller's status to the
# exit status (-1: it hung, backtraces in RUN/hang-backtraces.txt).
windows_console_stop() {
  local pid=$1 run=$2
  status=0
  kill -INT "$pid" 2>/dev/null || true
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    windows_backtraces "$run/opcda_e2e.exe" >"$run/hang-backtraces.txt" 2>&1 || true
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    status=-1
    return
  fi
  wait "$pid" || status=$?
}

# windows_program_run BUILD_DIR: the console run. First with the sink held, so that what is
# published stays in the outbox's store: Ctrl-C after three cycles (120 s at most), status 0,
# at least 3 messages in the store. Then again on that store with the sink open: the stored messages come out first
# (accepted before this run began), then the stand-in's values, and the status page answers
# (windows_status_check); Ctrl-C, status 0. Wine must report no crash in either run.
windows_program_run() {
  local build=$1 run clsid ok=1 pid status stored t0 ms first=0 old port
  windows_run_prepare "$build" program-run
  windows_settings stdout true >"$run/etc/settings.json"
  windows_standin_register "$run" --items 3 || return 1
  (cd "$run" && exec "$WINE64" ./opcda_e2e.exe --config 'etc\' --start start.json) \
    >"$run/held.log" 2>&1 &
  pid=$!
  # Three cycles published (into the outbox) by the driver's own count.
  for _ in $(seq 1 1200); do
    (($(grep -c '实际发送数据点数=3' "$run/held.log") >= 3)) && break
    sleep 0.1
  done
  windows_console_stop "$pid" "$run"
  ((status == 0)) || { echo "windows program: exit status $status after Ctrl-C, sink held (want 0)" >&2; ok=0; }
  stored=$(sed -n 's/.*outbox at stop: [0-9]* held, \([0-9]*\) in the store.*/\1/p' "$run/held.log" | tail -1)
  if ((${stored:-0} < 3)); then
    echo "windows program: ${stored:-no} messages in the store with the sink held (want 3 or more)" >&2
    ok=0
  fi
  windows_standin_end "$run" "$clsid" || ok=0

  port=$(windows_free_port)
  windows_settings stdout false "$port" >"$run/etc/settings.json"
  windows_standin_register "$run" --items 3 || return 1
  ms=$(date +%s%3N)
  t0=$SECONDS
  (cd "$run" && exec "$WINE64" ./opcda_e2e.exe --config 'etc\' --start start.json) \
    >"$run/driver.log" 2>&1 &
  pid=$!
  if windows_program_wait_data "$run" "${stored:-0}" 3; then
    first=$((SECONDS - t0))
  else
    echo "windows program: fewer than 3 messages with the stand-in's values in 120 s" >&2
    ok=0
  fi
  windows_status_check "$run" "$port" "windows program" || ok=0
  windows_console_stop "$pid" "$run"
  ((status == 0)) || { echo "windows program: exit status $status after Ctrl-C (want 0)" >&2; ok=0; }
  windows_standin_end "$run" "$clsid" || ok=0
  # Read back from the store: exactly the messages the held run left there, first.
  old=$(head -n "${stored:-0}" "$run/published.txt" 2>/dev/null | awk -v t="$ms" '$1 < t' | wc -l)
  if ((old != ${stored:-0})); then
    echo "windows program: $old messages from the store published first, want ${stored:-0}" >&2
    ok=0
  fi
  echo "---- windows program: published (first and last 3) ----"
  head -n 3 "$run/published.txt" 2>/dev/null
  echo "..."
  tail -n 3 "$run/published.txt" 2>/dev/null
  echo "---- windows program: log ----"
  tail -n 20 "$run/driver.log"
  ((first > 0)) && echo "windows program: ${stored:-0} stored messages read back, first values after ${first} s"
  if [[ -s $run/hang-backtraces.txt ]]; then
    echo "---- windows program: its threads 30 s after Ctrl-C ----"
    cat "$run/hang-backtraces.txt"
  fi
  # Wine reports a crash in the program's output and may still end with status 0.
  if grep -q 'Unhandled exception\|Unhandled page fault' "$run/held.log" "$run/driver.log"; then
    echo "windows program: crashed (see $run)" >&2
    ok=0
  fi
  echo "windows program: $ok passed, $((1 - ok)) failed"
  ((ok == 1))
}

# windows_program_da_run BUILD_DIR: the console run with the da backend against the
# custom-interface stand-in (da_stand_in_server.exe, reached through opcda_da_ps.dll), in the
# subscribe read mode (a fourth tag on a counter of the stand-in, so that reports keep coming):
# three cycles of the stand-in's values, then the stand-in frozen (SIGSTOP, as a hung server)
# and Ctrl-C, which must end the program with status 0 within 2 s. The program runs with the
# low 4 GB of address space reserved (--high-address), so that its objects all lie above 4 GB.
windows_program_da_run() {
  local build=$1 run clsid ok=1 pid status server t0 ms
  windows_run_prepare "$build" program-da-run
  cp "$build/da_stand_in_server.exe" "$build/opcda_da_ps.dll" "$run/"
  sed -i 's/StandIn.Server.1/StandIn.DA.1/; s/{"id": "c", "itemId": "Item.3"}/&, {"id": "d", "itemId": "C"}/' \
    "$run/start.json"
  windows_settings stdout false |
    sed 's/"access": "com"/"access": "da"/; s/"syncInterval": 0.5/&, "readMode": "subscribe"/' \
      >"$run/etc/settings.json"
  clsid=$(cd "$run" && "$WINE64" ./da_stand_in_server.exe --register --items 3 --changing C 2>>"$run/wine.log" | tr -d '\r')
  [[ $clsid =~ ^\{[0-9A-Fa-f-]+\}$ ]] || { echo "the da stand-in did not register ($clsid)" >&2; return 1; }
  (cd "$run" && exec "$WINE64" ./opcda_e2e.exe --config 'etc\' --start start.json --high-address) \
    >"$run/driver.log" 2>&1 &
  pid=$!
  if ! windows_program_wait_data "$run" 0 3; then
    echo "windows program (da): fewer than 3 messages with the stand-in's values in 120 s" >&2
    ok=0
  fi
  server=$(pgrep -f -- "--clsid .${clsid:1:36}" | head -1 || true)
  [[ -n $server ]] || { echo "windows program (da): no stand-in process to freeze" >&2; ok=0; }
  [[ -n $server ]] && kill -STOP "$server"
  sleep 1.5  # a read and a status call of the driver now hang in the frozen server
  t0=$(date +%s%3N)
  windows_console_stop "$pid" "$run"
  ms=$(($(date +%s%3N) - t0))
  [[ -n $server ]] && kill -CONT "$server"
  ((status == 0)) || { echo "windows program (da): exit status $status after Ctrl-C (want 0)" >&2; ok=0; }
  ((ms <= 2000)) || { echo "windows program (da): Ctrl-C with the stand-in frozen took $ms ms (want 2 s at most)" >&2; ok=0; }
  (cd "$run" && "$WINE64" ./da_stand_in_server.exe --unregister) 2>>"$run/wine.log" || ok=0
  if grep -q 'polling instead' "$run/driver.log" || ! grep -q '"d":[0-9]' "$run/published.txt"; then
    echo "windows program (da): the subscription did not run (see $run)" >&2
    ok=0
  fi
  echo "---- windows program (da): log ----"
  tail -n 10 "$run/driver.log"
  echo "windows program (da): Ctrl-C with the stand-in frozen ended it in $ms ms"
  if grep -q 'Unhandled exception\|Unhandled page fault' "$run/driver.log"; then
    echo "windows program (da): crashed (see $run)" >&2
    ok=0
  fi
  echo "windows program (da): $ok passed, $((1 - ok)) failed"
  ((ok == 1))
}

# windows_program_subscribe_run BUILD_DIR: the console run with the com backend subscribed
# (client.readMode: subscribe): three messages with the stand-in's values as polling gives them,
# with a sink connected to the stand-in, its reports sent and not one item read (its own count,
# stats.txt), then Ctrl-C with the subscription up, which must end the program with status 0
# within 2 s.
windows_program_subscribe_run() {
  local build=$1 run clsid ok=1 pid status t0 ms stats
  windows_run_prepare "$build" program-subscribe-run
  windows_settings stdout false |
    sed 's/"syncInterval": 0.5}/"syncInterval": 0.5, "readMode": "subscribe"}/' >"$run/etc/settings.json"
  windows_standin_register "$run" --items 3 --stats stats.txt || return 1
  (cd "$run" && exec "$WINE64" ./opcda_e2e.exe --config 'etc\' --start start.json) \
    >"$run/driver.log" 2>&1 &
  pid=$!
  if ! windows_program_wait_data "$run" 0 3; then
    echo "windows program (subscribe): fewer than 3 messages with the stand-in's values in 120 s" >&2
    ok=0
  fi
  sleep 0.5  # the stand-in's count is written every 200 ms
  stats=$(cat "$run/stats.txt" 2>/dev/null || true)
  if ! [[ $stats =~ ^reads\ 0\ reports\ [1-9][0-9]*\ sinks\ 1 ]]; then
    echo "windows program (subscribe): the stand-in counted \"${stats:-nothing}\" (want no read, reports, one sink)" >&2
    ok=0
  fi
  if grep -q 'polling instead' "$run/driver.log"; then
    echo "windows program (subscribe): the driver polled instead" >&2
    ok=0
  fi
  t0=$(date +%s%3N)
  windows_console_stop "$pid" "$run"
  ms=$(($(date +%s%3N) - t0))
  ((status == 0)) || { echo "windows program (subscribe): exit status $status after Ctrl-C (want 0)" >&2; ok=0; }
  ((ms <= 2000)) || { echo "windows program (subscribe): Ctrl-C took $ms ms (want 2 s at most)" >&2; ok=0; }
  windows_standin_end "$run" "$clsid" || ok=0
  echo "---- windows program (subscribe): log ----"
  tail -n 10 "$run/driver.log"
  echo "windows program (subscribe): stand-in's count: $stats; Ctrl-C ended it in $ms ms"
  if grep -q 'Unhandled exception\|Unhandled page fault' "$run/driver.log"; then
    echo "windows program (subscribe): crashed (see $run)" >&2
    ok=0
  fi
  echo "windows program (subscribe): $ok passed, $((1 - ok)) failed"
  ((ok == 1))
}

# windows_backtraces EXE_PATH: the stack of every thread of the running program, from Wine's
# debugger, with the program's own frames named from its symbol table.
windows_backtraces() {
  local exe=$1 name
  name=$(basename "$exe" .exe)
  { x86_64-w64-mingw32-nm -C --defined-only "$exe" | awk '$2 ~ /^[tT]$/' | sort
    echo "--- stacks"
    winedbg --command "bt all" 2>&1; } |
    awk -v name="$name" '
      function hex(s,  i, v) {
        v = 0; s = tolower(s)
        for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
        return v
      }
      stacks == 0 && $0 == "--- stacks" { stacks = 1; next }
      stacks == 0 { addr[n] = hex($1); $1 = ""; $2 = ""; sym[n++] = substr($0, 3); next }
      /^Backtracing for thread/ { keep = index($0, name ".exe") > 0 }
      !keep { next }
      match($0, "in " name " \\(\\+0x[0-9a-f]+\\)") {
        off = hex(substr($0, RSTART + length(name) + 8, RLENGTH - length(name) - 9))
        a = hex("140000000") + off; lo = 0; hi = n - 1
        while (lo < hi) { mid = int((lo + hi + 1) / 2); if (addr[mid] <= a) lo = mid; else hi = mid - 1 }
        if (n > 0 && addr[lo] <= a) $0 = $0 " " sym[lo]
      }
      { print }'
}

# Decodes the \XXXX escapes of Wine's debug output (its event log lines).
windows_unescape() { perl -CS -pe 's/\\([0-9a-fA-F]{4})/chr(hex($1))/ge'; }

# windows_service_run BUILD_DIR: installs the program as a service of Wine's service manager,
# starts it while the stand-in is slow to start and stops it then, starts it again with a
# stand-in that answers, waits for its data and its status page, stops it and uninstalls it; non-zero when a step
# fails or something stays registered. Wine has no event log: its ReportEvent writes the lines
# to its debug output, which the service inherits from the wineserver session started here.
windows_service_run() {
  local build=$1 run name=opcda-e2e clsid ok=1 t0 started=0 stopped=0 rc port
  windows_run_prepare "$build" service-run
  port=$(windows_free_port)
  windows_settings file false "$port" >"$run/etc/settings.json"
  # A new wineserver session whose service manager writes the event log lines to wine.log.
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w
  local wine=("env" "WINEDEBUG=-all,+eventlog" "$WINE64")
  step() {  # what command...: runs one step, timed, its output kept in steps.txt
    local what=$1 s=$SECONDS
    shift
    echo "> $what" >>"$run/steps.txt"
    if (cd "$run" && "$@") >>"$run/steps.txt" 2>&1; then
      echo "windows service: $what in $((SECONDS - s)) s" >>"$run/steps.txt"
      return 0
    fi
    echo "windows service: $what failed" | tee -a "$run/steps.txt" >&2
    return 1
  }
  # A stop while the program still starts (the stand-in takes 20 s before it serves) ends the
  # service with status 0, reported to the service manager. The first command of the session
  # (its stderr is the service manager's): the stand-in's registration.
  WINEDEBUG=-all,+eventlog windows_standin_register "$run" --items 3 --delay-ms 20000 || ok=0
  step "install" "${wine[@]}" ./opcda_e2e.exe service install --name "$name" \
    --start start.json || ok=0
  if ((ok)); then
    step "start, stand-in slow" "${wine[@]}" ./opcda_e2e.exe service start --name "$name" || ok=0
    for _ in $(seq 1 600); do [[ -e $run/driver.log ]] && break; sleep 0.1; done
    step "stop while starting" "${wine[@]}" ./opcda_e2e.exe service stop --name "$name" || ok=0
    windows_standin_end "$run" "$clsid" || ok=0
  fi
  if ((ok)); then
    windows_standin_register "$run" --items 3 || ok=0
  fi
  if ((ok)); then
    t0=$SECONDS
    step "start" "${wine[@]}" ./opcda_e2e.exe service start --name "$name" || ok=0
  fi
  if ((ok)); then
    if windows_program_wait_data "$run" 0 3; then
      started=$((SECONDS - t0))
    else
      echo "windows service: fewer than 3 messages with the stand-in's values in 120 s" >&2
      ok=0
    fi
    windows_status_check "$run" "$port" "windows service" || ok=0
    t0=$SECONDS
    step "stop" "${wine[@]}" ./opcda_e2e.exe service stop --name "$name" || ok=0
    stopped=$((SECONDS - t0))
    windows_standin_end "$run" "$clsid" || ok=0
  fi
  step "uninstall" "${wine[@]}" ./opcda_e2e.exe service uninstall --name "$name" || ok=0
  # Nothing of the service stays registered: not the service, not its event source.
  rc=0
  (cd "$run" && "$WINE64" sc.exe query "$name") >>"$run/steps.txt" 2>&1 || rc=$?
  if ((rc == 0)); then
    echo "windows service: $name is still registered with the service manager" >&2
    ok=0
  fi
  for key in "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$name" \
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\$name"; do
    if (cd "$run" && "$WINE64" reg.exe query "$key") >/dev/null 2>&1; then
      echo "windows service: $key is still in the registry" >&2
      ok=0
    fi
  done
  "$WINESERVER" -w
  echo "---- windows service: steps ----"
  cat "$run/steps.txt"
  echo "---- windows service: event log ----"
  grep -a 'eventlog:ReportEvent' "$run/wine.log" | windows_unescape | tee "$run/events.txt"
  echo "---- windows service: log (last 10 lines) ----"
  tail -n 10 "$run/driver.log" 2>/dev/null || echo "(no driver.log)"
  # Two starts, two stops with status 0.
  for text in "服务已启动" "服务已停止, 状态 0"; do
    (($(grep -c "$text" "$run/events.txt") == 2)) ||
      { echo "windows service: not two event log lines \"$text\"" >&2; ok=0; }
  done
  ((started > 0)) && echo "windows service: first values ${started} s after start"
  ((ok)) && echo "windows service: stopped in ${stopped} s (wait hint 5 s, progress every 2.5 s)"
  echo "windows service: $ok passed, $((1 - ok)) failed"
  ((ok == 1))
}
