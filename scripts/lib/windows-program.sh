# The standalone Windows program: built with mingw-w64 against the prefix of scripts/windows-deps
# (built first when missing), then run under Wine with its start configuration from a file,
# publishing to Mosquitto on Linux. Sourced by scripts/test-windows --full, after WINEPREFIX and
# WINE64 are set.

# windows_program_build BUILD_DIR: prints the path of opcda-driver.exe.
windows_program_build() {
  local build=$1 deps=${OD_WIN_DEPS:-/opt/opcda-windows-deps} start stamp
  # The prefix is rebuilt when the script that builds it changed (a library added, say).
  stamp=$(sha256sum scripts/windows-deps | cut -d' ' -f1)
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

# windows_program_run BUILD_DIR: the end-to-end run against the out-of-process COM stand-in
# (BUILD_DIR/stand_in_server.exe, built with the COM tests); non-zero when it fails. With
# OD_WIN_RECONNECT=1 the stand-in is then killed while the driver runs, which must notice and
# connect again (under Wine 8 it does not yet: README "What is built and run on Linux").
windows_program_run() {
  local build=$1 exe run port pid sub before server
  exe=$(windows_program_build "$build") || return 1
  run="$build/program-run"
  rm -rf "$run"
  mkdir -p "$run/etc"
  source scripts/lib/brokers.sh
  mosquitto_start "$run"
  port=$OD_TEST_MQTT_PORT
  wait_port "$port" 30 || { echo "windows program: mosquitto did not start" >&2; return 1; }
  windows_program_start_config >"$run/start.json"
  cp "$exe" "$build/stand_in_server.exe" schema.js "$run/"
  (cd "$run" && "$WINE64" ./stand_in_server.exe --register --items 3) ||
    { echo "windows program: the COM stand-in did not register" >&2; return 1; }
  cat >"$run/etc/config.yaml" <<CONF
serviceId: win-e2e
driver: {id: opcda, name: opcda}
log: {level: 4, format: text}
mq: {type: mqtt, mqtt: {host: 127.0.0.1, port: $port}}
opcda: {access: com}
client: {syncInterval: 0.5}
CONF
  mosquitto_sub -h 127.0.0.1 -p "$port" -t 'data/#' -v >"$run/data.txt" 2>&1 &
  sub=$!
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
    kill -KILL "$pid"
    driver=-1
  fi
  wait "$pid" || driver=$?
  kill "$sub" 2>/dev/null || true
  wait "$sub" 2>/dev/null || true
  kill "$(cat "$run/mosquitto/pid")" 2>/dev/null || true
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
  ((driver == 0)) || { echo "windows program: exit status $driver after Ctrl-C (want 0)" >&2; ok=0; }
  # Wine reports a crash in the program's output and may still end with status 0.
  if grep -q 'Unhandled exception\|Unhandled page fault' "$run/driver.log"; then
    echo "windows program: crashed (see $run/driver.log)" >&2
    ok=0
  fi
  echo "windows program: $ok passed, $((1 - ok)) failed"
  ((ok == 1))
}
