# Starts private Mosquitto and RabbitMQ brokers on free loopback ports for one run.
# Source it, call brokers_start DIR, and brokers_stop when done (also set as an EXIT trap).
# Exports OD_TEST_MQTT_PORT and OD_TEST_AMQP_PORT.

free_port() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

mosquitto_start() {
  local dir=$1
  mkdir -p "$dir/mosquitto"
  OD_TEST_MQTT_PORT=$(free_port)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$OD_TEST_MQTT_PORT" >"$dir/mosquitto/mosquitto.conf"
  mosquitto -c "$dir/mosquitto/mosquitto.conf" >"$dir/mosquitto/mosquitto.log" 2>&1 &
  echo $! >"$dir/mosquitto/pid"
  export OD_TEST_MQTT_PORT
}

rabbit_start() {
  local dir=$1/rabbitmq
  mkdir -p "$dir/mnesia" "$dir/log"
  : >"$dir/enabled_plugins"
  OD_TEST_AMQP_PORT=$(free_port)
  OD_TEST_RABBIT_NODE="odtest$$@localhost"
  local dist
  dist=$(free_port)
  if id rabbitmq >/dev/null 2>&1; then chown -R rabbitmq:rabbitmq "$dir"; fi
  HOME="$dir" RABBITMQ_NODENAME="$OD_TEST_RABBIT_NODE" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
    RABBITMQ_NODE_PORT="$OD_TEST_AMQP_PORT" RABBITMQ_DIST_PORT="$dist" \
    RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log" \
    RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins" \
    ERL_EPMD_ADDRESS=127.0.0.1 \
    rabbitmq-server >"$dir/server.log" 2>&1 &
  echo $! >"$dir/pid"
  export OD_TEST_AMQP_PORT OD_TEST_RABBIT_NODE
}

# Waits until a TCP port accepts connections, at most $2 seconds.
wait_port() {
  local port=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

brokers_start() {
  BROKERS_DIR=$1
  # The brokers drop to their own users: they must be able to reach their folders.
  chmod o+x "$BROKERS_DIR"
  mosquitto_start "$BROKERS_DIR"
  rabbit_start "$BROKERS_DIR"
}

# Fails (status 1) when a broker does not come up, after showing its log.
brokers_wait() {
  local ok=0
  wait_port "$OD_TEST_MQTT_PORT" 10 || {
    echo "mosquitto did not start:"
    cat "$BROKERS_DIR/mosquitto/mosquitto.log"
    ok=1
  }
  wait_port "$OD_TEST_AMQP_PORT" 90 || {
    echo "rabbitmq did not start:"
    tail -20 "$BROKERS_DIR/rabbitmq/server.log"
    ok=1
  }
  return $ok
}

# Ends a process and everything it started, children first. The RabbitMQ start script runs
# the node as a grandchild (through su), so killing the script alone would leave it running.
kill_tree() {
  local pid=$1 child
  for child in $(pgrep -P "$pid" 2>/dev/null); do kill_tree "$child"; done
  kill "$pid" 2>/dev/null || true
}

# The process and all its descendants.
tree_pids() {
  local pid=$1 child
  echo "$pid"
  for child in $(pgrep -P "$pid" 2>/dev/null); do tree_pids "$child"; done
}

# Waits until none of the given processes is alive, at most $1 seconds.
wait_gone() {
  local limit=$1 i pid alive
  shift
  for ((i = 0; i < limit * 10; i++)); do
    alive=0
    for pid in "$@"; do
      if kill -0 "$pid" 2>/dev/null && [[ $(ps -o stat= -p "$pid") != Z* ]]; then alive=1; fi
    done
    ((alive)) || return 0
    sleep 0.1
  done
  return 1
}

brokers_stop() {
  [[ -n ${BROKERS_DIR:-} ]] || return 0
  local pids=()
  if [[ -f $BROKERS_DIR/mosquitto/pid ]]; then
    pids+=("$(cat "$BROKERS_DIR/mosquitto/pid")")
    kill "${pids[0]}" 2>/dev/null || true
  fi
  if [[ -f $BROKERS_DIR/rabbitmq/pid ]]; then
    mapfile -t -O "${#pids[@]}" pids < <(tree_pids "$(cat "$BROKERS_DIR/rabbitmq/pid")")
  fi
  if [[ -n ${OD_TEST_RABBIT_NODE:-} ]]; then
    # A clean stop first; whatever is left of the node's processes after it is ended.
    HOME="$BROKERS_DIR/rabbitmq" timeout 60 rabbitmqctl -q -n "$OD_TEST_RABBIT_NODE" stop \
      >/dev/null 2>&1 || true
  fi
  if [[ -f $BROKERS_DIR/rabbitmq/pid ]]; then
    kill_tree "$(cat "$BROKERS_DIR/rabbitmq/pid")"
  fi
  # The run folder is removed next: let the brokers finish writing to it first.
  ((${#pids[@]} == 0)) || wait_gone 20 "${pids[@]}" || echo "brokers still running: ${pids[*]}"
}
