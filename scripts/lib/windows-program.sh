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

# windows_program_run BUILD_DIR: the end-to-end run; non-zero when it fails.
windows_program_run() {
  local build=$1 exe run port pid status
  exe=$(windows_program_build "$build") || return 1
  run="$build/program-run"
  rm -rf "$run"
  mkdir -p "$run/etc"
  source scripts/lib/brokers.sh
  mosquitto_start "$run"
  port=$OD_TEST_MQTT_PORT
  wait_port "$port" 30 || { echo "windows program: mosquitto did not start" >&2; return 1; }
  cp etc/opcsim.yaml "$run/opcsim.yaml"
  cp examples/start.json "$run/start.json"
  cp "$exe" schema.js "$run/"
  cat >"$run/etc/config.yaml" <<CONF
serviceId: win-e2e
driver: {id: opcda, name: opcda}
log: {level: 4, format: text}
mq: {type: mqtt, mqtt: {host: 127.0.0.1, port: $port}}
opcda: {access: sim, simFile: opcsim.yaml}
client: {syncInterval: 0.5}
CONF
  mosquitto_sub -h 127.0.0.1 -p "$port" -t 'data/#' -v -C 3 -W 90 >"$run/data.txt" 2>&1 &
  local sub=$!
  (cd "$run" && exec "$WINE64" ./opcda-driver.exe --config 'etc\' --start start.json) \
    >"$run/driver.log" 2>&1 &
  pid=$!
  status=0
  wait "$sub" || status=$?
  kill -INT "$pid" 2>/dev/null || true
  local driver=0
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    driver=-1
  fi
  wait "$pid" || driver=$?
  kill "$(cat "$run/mosquitto/pid")" 2>/dev/null || true
  echo "---- windows program: published ----"
  cat "$run/data.txt"
  echo "---- windows program: log ----"
  tail -n 30 "$run/driver.log"
  local ok=1
  ((status == 0)) || { echo "windows program: fewer than 3 messages in 90 s" >&2; ok=0; }
  ((driver == 0)) || { echo "windows program: exit status $driver after Ctrl-C (want 0)" >&2; ok=0; }
  # Wine reports a crash in the program's output and may still end with status 0.
  if grep -q 'Unhandled exception\|Unhandled page fault' "$run/driver.log"; then
    echo "windows program: crashed (see $run/driver.log)" >&2
    ok=0
  fi
  echo "windows program: $ok passed, $((1 - ok)) failed"
  ((ok == 1))
}
