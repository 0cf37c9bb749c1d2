# The standalone Windows program: built with mingw-w64 against the prefix of scripts/windows-deps
# (built first when missing), then run under Wine with its start configuration from a file,
# publishing to Mosquitto on Linux. Sourced by scripts/test-windows --full, after WINEPREFIX and
# WINE64 are set.

# windows_program_build BUILD_DIR: prints the path of opcda-driver.exe.
windows_program_build() {
  local build=$1 deps=${OD_WIN_DEPS:-$1/deps} start stamp
  # The prefix is rebuilt when the script that builds it or an archive changed.
  stamp=$(cat scripts/windows-deps third_party/windows-src/SHA256SUMS | sha256sum | cut -d' ' -f1)
  if [[ $(cat "$deps/.complete" 2>/dev/null) != "$stamp" ]]; then
    start=$(date +%s)
    scripts/windows-deps --prefix "$deps" >&2
    echo "$stamp" >"$deps/.complete"
    echo "windows program: dependency prefix built in $(($(date +%s) - start)) s" >&2
  fi
  cmake -S . -B "$build/program" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DOD_WIN_DEPS="$deps" -DCMAKE_PREFIX_PATH=/ \
    -DBoost_INCLUDE_DIR="$deps/include" -DCMAKE_EXE_LINKER_FLAGS=-static \
    -DOD_PLATFORM_LINK=OFF -DOD_BUILD_TESTS=OFF -DOD_BUILD_BENCH=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \
    >"$build/program-configure.log" 2>&1 || { cat "$build/program-configure.log" >&2; return 1; }
  cmake --build "$build/program" -j2 --target opcda-driver >&2 || return 1
  echo "$build/program/src/opcda-driver.exe"
}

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

# windows_run_prepare BUILD_DIR EXE NAME WHAT SERVICE_ID LOG_EXTRA MQTT_EXTRA: the set-up both
# runs share, in BUILD_DIR/NAME: a Mosquitto of its own and a subscriber to its data/# writing
# data.txt, the start configuration, the program, the stand-in and the schema side by side, and
# etc/config.yaml (LOG_EXTRA and MQTT_EXTRA are appended to its log and mq.mqtt records). Sets
# the caller's run, port and sub; WHAT prefixes the failure texts.
windows_run_prepare() {
  local build=$1 exe=$2 what=$4 service=$5 log=$6 mqtt=$7
  run="$build/$3"
  rm -rf "$run"
  mkdir -p "$run/etc"
  source scripts/lib/brokers.sh
  mosquitto_start "$run"
  port=$OD_TEST_MQTT_PORT
  wait_port "$port" 30 || { echo "$what: mosquitto did not start" >&2; return 1; }
  windows_program_start_config >"$run/start.json"
  cp "$exe" "$build/stand_in_server.exe" schema.js "$run/"
  cat >"$run/etc/config.yaml" <<CONF
serviceId: $service
driver: {id: opcda, name: opcda}
log: {level: 4, format: text$log}
mq: {type: mqtt, mqtt: {host: 127.0.0.1, port: $port$mqtt}}
opcda: {access: com}
client: {syncInterval: 0.5}
CONF
  mosquitto_sub -h 127.0.0.1 -p "$port" -t 'data/#' -v >"$run/data.txt" 2>&1 &
  sub=$!
}

# windows_run_end: stops the subscriber and the Mosquitto of windows_run_prepare.
windows_run_end() {
  kill "$sub" 2>/dev/null || true
  wait "$sub" 2>/dev/null || true
  kill "$(cat "$run/mosquitto/pid")" 2>/dev/null || true
}

# windows_program_wait_data RUN FROM N: waits up to 120 s until data.txt holds N messages with
# the expected values after its first FROM lines.
windows_program_wait_data() {
  local run=$1 from=$2 n=$3
  for _ in $(seq 1 1200); do
    (($(tail -n +"$((from + 1))" "$run/data.txt" | grep -c '"fields":{"a":1,"b":2,"c":3}') >= n)) && return 0
    sleep 0.1
  done
  return 1
}

# windows_program_run BUILD_DIR EXE: the end-to-end run against the out-of-process COM stand-in
# (BUILD_DIR/stand_in_server.exe, built with the COM tests); non-zero when it fails. With
# OD_WIN_RECONNECT=1 the stand-in is then killed while the driver runs, which must notice and
# connect again (under Wine 8 it does not yet: README "What is built and run on Linux").
windows_program_run() {
  local build=$1 exe=$2 run port pid sub before server
  windows_run_prepare "$build" "$exe" program-run "windows program" win-e2e "" "" || return 1
  (cd "$run" && "$WINE64" ./stand_in_server.exe --register --items 3) ||
    { echo "windows program: the COM stand-in did not register" >&2; return 1; }
  local t0=$SECONDS
  (cd "$run" && exec "$WINE64" ./opcda-driver.exe --config 'etc\' --start start.json) \
    >"$run/driver.log" 2>&1 &
  pid=$!
  local ok=1 first=0 again=0
  if ! windows_program_wait_data "$run" 0 3; then
    echo "windows program: fewer than 3 messages with the stand-in's values in 120 s" >&2
    ok=0
  elif [[ ${OD_WIN_RECONNECT:-0} == 1 ]]; then
    first=$((SECONDS - t0))
    # End the stand-in (COM started it for the driver) and wait for data from a new one.
    server=$(pgrep -f "stand_in_server.exe.*-Embedding" | head -1 || true)
    if [[ -z $server ]]; then
      echo "windows program: no stand-in process found to stop" >&2
      ok=0
    else
      kill -KILL "$server"
      t0=$SECONDS
      sleep 1
      before=$(wc -l <"$run/data.txt")
      if windows_program_wait_data "$run" "$before" 2; then
        again=$((SECONDS - t0))
      else
        echo "windows program: no data within 120 s after the stand-in was stopped" >&2
        ok=0
      fi
    fi
  else
    first=$((SECONDS - t0))
  fi
  kill -INT "$pid" 2>/dev/null || true
  local driver=0
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    # Where each of its threads waits, for whoever reads the failure.
    windows_backtraces "$run/opcda-driver.exe" >"$run/hang-backtraces.txt" 2>&1 || true
    kill -KILL "$pid"
    driver=-1
  fi
  wait "$pid" || driver=$?
  windows_run_end
  (cd "$run" && "$WINE64" ./stand_in_server.exe --unregister) || true
  echo "---- windows program: published (first and last 3) ----"
  if (($(wc -l <"$run/data.txt") <= 6)); then
    cat "$run/data.txt"
  else
    head -n 3 "$run/data.txt"
    echo "..."
    tail -n 3 "$run/data.txt"
  fi
  echo "---- windows program: log ----"
  tail -n 30 "$run/driver.log"
  if ((first > 0)); then
    echo "windows program: first values after ${first} s"
    ((again > 0)) && echo "windows program: values again ${again} s after the stand-in was killed"
  fi
  if [[ -s $run/hang-backtraces.txt ]]; then
    echo "---- windows program: its threads 30 s after Ctrl-C ----"
    cat "$run/hang-backtraces.txt"
  fi
  ((driver == 0)) || { echo "windows program: exit status $driver after Ctrl-C (want 0)" >&2; ok=0; }
  # Wine reports a crash in the program's output and may still end with status 0.
  if grep -q 'Unhandled exception\|Unhandled page fault' "$run/driver.log"; then
    echo "windows program: crashed (see $run/driver.log)" >&2
    ok=0
  fi
  echo "windows program: $ok passed, $((1 - ok)) failed"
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

# windows_service_run BUILD_DIR EXE: installs the program as a service of Wine's service
# manager, starts and stops it while it still connects to the broker, starts it again, waits
# for its data, stops it and uninstalls it; non-zero when a step fails or something stays
# registered. Wine has no event log: its ReportEvent writes the
# lines to its debug output, which the service inherits from the wineserver session started
# here.
windows_service_run() {
  local build=$1 exe=$2 run name=opcda-e2e port sub ok=1 t0 started=0 stopped=0 rc
  windows_run_prepare "$build" "$exe" service-run "windows service" win-service \
    ", output: file, outputFile: driver.log" ", connectTimeout: 60" || return 1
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
  (cd "$run" && "${wine[@]}" ./stand_in_server.exe --register --items 3) 2>>"$run/wine.log" ||
    { echo "windows service: the COM stand-in did not register" >&2; return 1; }
  step "install" "${wine[@]}" ./opcda-driver.exe service install --name "$name" \
    --start start.json 2>>"$run/wine.log" || ok=0
  # A stop while the program still starts (the broker holds its connect unanswered) ends the
  # service with status 0, reported to the service manager.
  if ((ok)); then
    kill -STOP "$(cat "$run/mosquitto/pid")"
    step "start, broker not answering" "${wine[@]}" ./opcda-driver.exe service start \
      --name "$name" || ok=0
    for _ in $(seq 1 600); do [[ -e $run/driver.log ]] && break; sleep 0.1; done
    step "stop while starting" "${wine[@]}" ./opcda-driver.exe service stop --name "$name" || ok=0
    kill -CONT "$(cat "$run/mosquitto/pid")"
  fi
  if ((ok)); then
    t0=$SECONDS
    step "start" "${wine[@]}" ./opcda-driver.exe service start --name "$name" || ok=0
  fi
  if ((ok)); then
    if windows_program_wait_data "$run" 0 3; then
      started=$((SECONDS - t0))
    else
      echo "windows service: fewer than 3 messages with the stand-in's values in 120 s" >&2
      ok=0
    fi
    t0=$SECONDS
    step "stop" "${wine[@]}" ./opcda-driver.exe service stop --name "$name" || ok=0
    stopped=$((SECONDS - t0))
  fi
  step "uninstall" "${wine[@]}" ./opcda-driver.exe service uninstall --name "$name" || ok=0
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
  windows_run_end
  (cd "$run" && "$WINE64" ./stand_in_server.exe --unregister) 2>/dev/null || true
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
