#!/bin/bash
# The application's figures against the real server, run by hand (never in CI). Build first:
#   cmake --preset release && cmake --build --preset release -j4
# then: bench/parlo/appload.sh [opens] [agent-opens] [events] [memory] [control] [requests]
# [calls] [selection] (all but requests, calls and selection when none)
#
# Each figure starts its own `parlo` pinned to cores 0-1, with parlo-mds on core 2 and
# parlo-opc (the normal start, then script lines through its control pipe) on core 3; the
# load processes run on cores 4-7. Each run stays under two minutes.
# opens:       non-agent opens (PERIPHERAL_MONITOR) while 2,000 sessions stay open (1,998
#              ALL_EVENTS, 2 CLIENT_MONITOR that see every open),
#              OPEN_REQ -> OPEN_CONF: 2,000 a second kept open for 5 s, 2,000 a second
#              opened and closed for 5 s, then as fast as they go. A closed connection
#              counts against the 16,383 until the server's garbage sweep (about 10 s), so
#              open-and-close can hold about 1,400 a second at most beside 2,000 sessions.
# agent-opens: agent-mode opens over 8,000 logged-in agents, each with the server's
#              CTI_GET_AGENT_STATE_REQ round trip: every agent bound once at 1,000 a second
#              (kept open), then opened and closed at 1,000 a second, then as fast as they go
# events:      2,000 ALL_EVENTS sessions (fresh for each burst); the stand-in sends bursts of
#              stamped agent events (100/s for 5 s, 500/s for 4 s, 1,000/s and 2,000/s);
#              per burst the records a second, the copies delivered a second, and the delay
#              from the stand-in's send to the last of the copies of each event
# memory:      16,383 sessions over four load processes, 8,000 of them agent-mode bound to
#              8,000 agents; RSS and bytes per session
# control:     200 sessions (ALL_EVENTS + CLIENT_CONTROL; CONTROL_SESSIONS) each keep one
#              call-control request outstanding (hold, retrieve, answer, clear call on calls
#              the server never saw; CONTROL_REQUESTS) through parlo-mds and parlo-opc for 10 s
#              after 2 s of warm-up: answers a second, request -> answer median and p99, and
#              the CPU (in cores) that parlo, parlo-mds, parlo-opc and parlo-load used meanwhile
#              (BUILD=build/o2 runs it on the clang -O2 build)
# requests:    requests and what they cost (parlo-load's request modes, on cores 6-7; the
#              figure's name is REQ_PARTS, all of them by default):
#              opc: 200 sessions (REQ_SESSIONS) each keep one request outstanding through
#                parlo-mds and parlo-opc for 10 s after 2 s of warm-up, one kind a run
#                (REQ_OPC_KINDS: agent-stats, call-data with ten call variables,
#                agent-state), over the stand-in's 8,000 agents;
#              inside: the same for requests the server answers itself (REQ_INSIDE_KINDS:
#                monitor start and stop pairs, register-vars);
#              config: CONFIG_REQUEST_EVENT for the agent table (0x04) with 20,000 agents
#                (CONFIG_AGENTS) in the server's configuration, from the stand-in's
#                config-agents line, to one version-24 client, 5 rounds: time to
#                CONFIG_END_EVENT, the agent records a round and the largest frame;
#              message: USER_MESSAGE_REQ to everybody (Distribution 3) at 100/s with 2,000
#                sessions open: the delay to the last of each message's copies;
#              memory: 10,000 SET_CALL_DATA_REQs left waiting (the stand-in answers none of
#                its type 30 requests): parlo's RSS before and after, bytes per request.
#              Answers a second, median and p99; any FAILURE_CONF ends a run with status 1
#              and its lines.
# calls:       call events from the stand-in OPC (its `call-events` load command) through
#              parlo-mds and parlo's intake, handler, model and Call::WriteMSG to 2,000
#              ALL_EVENTS sessions (parlo-load cti-readers), side by side in the same run with
#              Debian's redis-server (1, then 2 I/O threads; installed with apt-get when
#              missing) PUBLISHing to 2,000 subscribers the very frames parlo's readers
#              received, event by event, each with a fresh stamp (parlo-load redis-publish
#              --frames). parlo and redis-server each on cores 0-1, parlo-mds on 2, parlo-opc
#              and the publisher on 3, the readers (4 threads) on 4-7. FORMS: delivered
#              (CALLS calls, 10, created, then stamped delivered events on them) and life (whole
#              lives: created, delivered, established, connection cleared, call cleared; CALLS
#              at a time), or agent (the stand-in's stamped AGENT_STATE_EVENTs over its
#              agents, `agent-events`, for the agent road beside Redis). RATES events a second (0: as fast as the link takes them), REPS
#              repetitions with the servers interleaved in each; median (min-max) over them.
#              Figures: client events received a second, stamped events a second (the OPC's
#              events that reach the clients), the delay of each copy and from each event's
#              send to the last of its 2,000 copies, the server's CPU, and per event type.
#              Never in CI; retake on a quiet machine (see loadavg beside each figure).
# selection:   the client-trace and client-capture lists that every open asks: non-agent
#              opens (PERIPHERAL_MONITOR, kept open, as fast as they go for 2 s) beside 2,000
#              held sessions, with both lists empty, then with 100 extension entries in each
#              (extensions no session has, so that every open walks all of them; made through
#              parlo-console), then empty again after /clear. Opens a second of each run.
# Every figure line ends with the machine's load average when it was taken.
set -euo pipefail
ulimit -n 20000 2>/dev/null || true

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
PARLO=$BUILD/parlo/parlo
MDS=$BUILD/peers/mds/parlo-mds
OPC=$BUILD/peers/opc/parlo-opc
REG=$BUILD/platform/parlo-reg
LOAD=$BUILD/peers/client/parlo-load
CONSOLE=$BUILD/peers/console/parlo-console
# Outside the ephemeral range, where the many short connections of the figures go.
PORT=${PORT:-29127}
MDS_PORT=${MDS_PORT:-29120}
AGENTS=${AGENTS:-8000}
AGENT_FIRST=200000
EXT_FIRST=700000
SERVER_CPUS=0,1
MDS_CPU=2
OPC_CPU=3
HOLD_CPUS=4,5
LOAD_CPUS=6,7
READER_CPUS=4-7
WORK=$(mktemp -d)
# Named objects and shared memory of this run apart from any other parlo on the node.
export PARLO_NAMESPACE=appload$$
export PARLO_ROOT=$WORK/var
export PARLO_REGISTRY_ROOT=$PARLO_ROOT/registry
export PARLO_RUN_DIR=$PARLO_ROOT/run
PIDS=()
SERVER_PIDS=()
cleanup() {
    for p in "${PIDS[@]:-}" "${SERVER_PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${KEEP:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

for f in "$PARLO" "$MDS" "$OPC" "$REG" "$LOAD"; do
    [ -x "$f" ] || { echo "missing $f: build the release preset" >&2; exit 1; }
done

loadavg() { echo "loadavg=$(cut -d' ' -f1-3 /proc/loadavg | tr ' ' '/')"; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
result() { grep -h '^RESULT' "$@" | sed 's/^RESULT //'; }
await_line() {  # file, text, what, [pid that must stay alive]
    local file=$1 text=$2 what=$3 pid=${4:-} i
    for ((i = 0; i < 1200; i++)); do
        grep -qF -- "$text" "$file" 2>/dev/null && return 0
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
            echo "$what ended early; its output:" >&2
            tail -5 "$file" >&2 || true
            exit 1
        fi
        sleep 0.1
    done
    echo "timed out waiting for $what" >&2
    exit 1
}
await_file() { await_line "$1" "ready" "$2" "${3:-}"; }

# ---------------------------------------------------------------- the server and its peers

CFG='SOFTWARE\Quenlo Systems, Inc.\ZUR\parlo\CG\CurrentVersion\Parlo\Config'
DYN='SOFTWARE\Quenlo Systems, Inc.\ZUR\parlo\CG\CurrentVersion\Parlo\Dynamic'
MDSKEY='SOFTWARE\Quenlo Systems, Inc.\ZUR\parlo\MDS\CurrentVersion\Process'

start_server() {
    rm -rf "$PARLO_ROOT"
    mkdir -p "$PARLO_REGISTRY_ROOT" "$PARLO_RUN_DIR"
    "$REG" import "$ROOT"/config/*.reg
    "$REG" set "$CFG" ListenPort sz "$PORT"
    "$REG" set "$CFG" SecuredListenPort sz $((PORT + 1))
    "$REG" set "$DYN" OPCHeartbeatTime dword 5
    "$REG" set "$DYN" MaxClientConnections dword 16383
    "$REG" set "$MDSKEY" MDSPort sz "$MDS_PORT"
    "$REG" set "$MDSKEY" StateXferPort sz $((MDS_PORT + 1))
    SERVER_PIDS=()
    taskset -c $MDS_CPU "$MDS" --port "$MDS_PORT" --instance 'ZUR\parlo' >"$WORK/mds.out" 2>&1 &
    SERVER_PIDS+=($!)
    await_line "$WORK/mds.out" listening "parlo-mds" "${SERVER_PIDS[0]}"
    rm -f "$WORK/opc.in"
    taskset -c $OPC_CPU "$OPC" --instance 'ZUR\parlo' --start --control "$WORK/opc.in" >"$WORK/opc.out" 2>&1 &
    SERVER_PIDS+=($!)
    OPC_PID=$!
    (cd "$WORK" && ulimit -n 20000 && exec taskset -c $SERVER_CPUS "$PARLO" parlo CLEAN SIMPLEX A var 0 'ZUR\parlo') \
        >"$WORK/parlo.out" 2>&1 &
    SERVER_PID=$!
    SERVER_PIDS+=($!)
    await_line "$WORK/opc.out" "start done" "the server's start" "$SERVER_PID"
    local i
    for ((i = 0; i < 100; i++)); do
        (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && return 0
        sleep 0.1
    done
    echo "the server does not listen on $PORT" >&2
    exit 1
}

stop_server() {
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then
        local rc=0
        wait "$SERVER_PID" || rc=$?
        echo "parlo ended by itself during the figure (exit status $rc); its last lines:"
        tail -5 "$WORK/parlo.out" | sed 's/^/    /'
    fi
    for p in "${SERVER_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${SERVER_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    SERVER_PIDS=()
}

# Script lines for the stand-in OPC, run in order; waits until the last one has run when
# it is a command that prints "<command> set".
opc_lines() { printf '%s\n' "$@" >"$WORK/opc.in"; }
make_agents() {
    local before
    before=$(grep -c "parlo-opc: agents set" "$WORK/opc.out" || true)
    opc_lines "agents $AGENTS $AGENT_FIRST ext=$EXT_FIRST"
    local i
    for ((i = 0; i < 600; i++)); do
        [ "$(grep -c "parlo-opc: agents set" "$WORK/opc.out" || true)" -gt "$before" ] && return 0
        sleep 0.1
    done
    echo "the stand-in OPC did not make its agents" >&2
    exit 1
}

# Sessions held beside a figure: $1 sessions, $2 seconds, $3 name, then extra options.
hold() {
    local n=$1 seconds=$2 name=$3
    shift 3
    taskset -c $HOLD_CPUS "$LOAD" app-sessions --port "$PORT" --sessions "$n" --threads 2 --duration "$seconds" \
        --warmup 0 --ident "$name" --ready-file "$WORK/$name.ready" "$@" >"$WORK/$name.out" 2>&1 &
    HOLD_PID=$!
    PIDS+=($!)
    await_file "$WORK/$name.ready" "the $name sessions" "$HOLD_PID"
}

# ---------------------------------------------------------------- figures

# One app-opens run: $1 name, then its options; prints its figure.
open_run() {
    local name=$1
    shift
    taskset -c $LOAD_CPUS "$LOAD" app-opens --port "$PORT" --threads 8 "$@" >"$WORK/$name.out" 2>&1 || true
    echo "$(result "$WORK/$name.out") $(loadavg)"
}
# Closed sessions stay counted against the connection limit until the server's garbage
# sweep (about 10 s): let it pass between runs.
sweep_pause() { sleep 12; }

opens() {
    echo "== non-agent opens (PERIPHERAL_MONITOR) with 2,000 sessions open (1,998 ALL_EVENTS, 2 CLIENT_MONITOR)"
    start_server
    hold 2000 50 held --monitors 2
    echo "held $(result "$WORK/held.out" | grep phase=open) $(loadavg)"
    # Kept open: 2,000 a second for 5 s (the open sessions grow from 2,000 to about 12,000).
    open_run opens-keep --services 0x20 --keep 1 --rate 2000 --duration 5 --warmup 0.5
    sweep_pause
    # Opened and closed, 2,000 a second, then as fast as they go.
    open_run opens-close --services 0x20 --rate 2000 --duration 5 --warmup 1
    sweep_pause
    open_run opens-max --services 0x20 --keep 1 --rate 0 --duration 2 --warmup 0.5
    wait "$HOLD_PID" || true
    echo "held $(result "$WORK/held.out" | grep phase=hold)"
    stop_server
}

agent_opens() {
    echo "== agent-mode opens over $AGENTS agents (CTI_GET_AGENT_STATE_REQ round trip through parlo-mds)"
    start_server
    make_agents
    local range=(--agents "$AGENTS" --agent-first "$AGENT_FIRST" --ext-first "$EXT_FIRST")
    # Kept open: every agent bound once, 1,000 a second.
    open_run agent-keep "${range[@]}" --keep 1 --rate 1000 --duration 9 --warmup 0
    sweep_pause
    # Opened and closed over the agents in turn, 1,000 a second, then as fast as they go.
    open_run agent-close "${range[@]}" --rate 1000 --duration 10 --warmup 1
    sweep_pause
    open_run agent-max "${range[@]}" --rate 0 --duration 5 --warmup 1
    stop_server
}

# One burst of agent events to 2,000 fresh ALL_EVENTS sessions: $1 records a second, $2
# seconds. The readers stay 10 s longer, for a server that falls behind; whatever it still
# queues for them goes with their sessions.
event_burst() {
    local rate=$1 seconds=$2 name=ev$1
    taskset -c $READER_CPUS "$LOAD" app-sessions --port "$PORT" --sessions 2000 --threads 4 \
        --duration $((seconds + 11)) --warmup 0.5 --gap 1 --ident "$name" --ready-file "$WORK/$name.ready" \
        >"$WORK/$name.out" 2>&1 &
    local readers=$!
    PIDS+=($!)
    await_file "$WORK/$name.ready" "the ALL_EVENTS sessions" "$readers"
    sleep 1
    local t0 w0 t1 w1 r0 r1
    t0=$(ticks "$SERVER_PID")
    r0=$(ticks "$readers")
    w0=$(date +%s.%N)
    opc_lines "agent-events $rate $((rate * seconds)) from=$AGENT_FIRST"
    # The readers' CPU over the burst: near their 4 cores, they and not parlo set the pace.
    sleep "$seconds"
    r1=$(ticks "$readers")
    w1=$(date +%s.%N)
    local rcpu
    rcpu=$(awk -v a="$r0" -v b="$r1" -v s="$w0" -v e="$w1" -v hz="$(getconf CLK_TCK)" \
        'BEGIN {printf "%.2f", (b - a) / hz / (e - s)}')
    wait "$readers" || true
    t1=$(ticks "$SERVER_PID")
    w1=$(date +%s.%N)
    local cpu
    cpu=$(awk -v a="$t0" -v b="$t1" -v s="$w0" -v e="$w1" -v hz="$(getconf CLK_TCK)" \
        'BEGIN {printf "%.2f", (b - a) / hz / (e - s)}')
    echo "rate=$rate parlo_cpu_cores=$cpu readers_cpu_cores=$rcpu $(result "$WORK/$name.out" | grep phase=burst) $(loadavg)"
    echo "    $(result "$WORK/$name.out" | grep phase=open)"
    echo "    $(result "$WORK/$name.out" | grep phase=hold)"
}

events() {
    echo "== agent events to 2,000 ALL_EVENTS sessions (records a second sent, AGENT_STATE_EVENTs delivered)"
    start_server
    make_agents
    event_burst 100 5
    event_burst 500 4
    event_burst 1000 3
    event_burst 2000 2
    echo "stand-in lateness (max us): $(grep -o 'late [0-9-]* us' "$WORK/opc.out" | awk '{if ($2 > m) m = $2} END {print m + 0}')"
    stop_server
}

memory() {
    echo "== 16,383 sessions, $AGENTS of them agent-mode bound to $AGENTS agents"
    start_server
    make_agents
    sleep 1
    local base
    base=$(rss_kb "$SERVER_PID")
    # Per loader: agent-mode sessions, then its others: ALL_EVENTS, CLIENT_MONITOR + PERIPHERAL_MONITOR.
    local per=$((AGENTS / 4)) i loaders=()
    local others=(2000 2128 2128 $((16383 - AGENTS - 2000 - 2128 - 2128)))
    local services=(0x10 0x20 0x20 0x20)
    local monitors=(0 10 0 0)
    for ((i = 0; i < 4; i++)); do
        taskset -c $READER_CPUS "$LOAD" app-sessions --port "$PORT" --threads 2 --duration 20 --warmup 0 \
            --agents "$per" --agent-first $((AGENT_FIRST + i * per)) --ext-first $((EXT_FIRST + i * per)) \
            --sessions "${others[$i]}" --services "${services[$i]}" --monitors "${monitors[$i]}" \
            --ident "mem$i-" --ready-file "$WORK/mem$i.ready" >"$WORK/mem$i.out" 2>&1 &
        loaders+=($!)
        PIDS+=($!)
    done
    for ((i = 0; i < 4; i++)); do await_file "$WORK/mem$i.ready" "memory loader $i" "${loaders[$i]}"; done
    sleep 3
    local rss
    rss=$(rss_kb "$SERVER_PID")
    for ((i = 0; i < 4; i++)); do echo "loader $i $(result "$WORK/mem$i.out" | grep phase=open)"; done
    local opened
    opened=$(result "$WORK"/mem*.out | grep phase=open | sed 's/.* opened=\([0-9]*\).*/\1/' | awk '{s += $1} END {print s}')
    echo "memory sessions=$opened rss_kb=$rss base_rss_kb=$base bytes_per_session=$(((rss - base) * 1024 / (opened > 0 ? opened : 1))) $(loadavg)"
    wait "${loaders[@]}" || true
    stop_server
}

control() {
    local sessions=${CONTROL_SESSIONS:-200} requests=${CONTROL_REQUESTS:-hold,retrieve,answer,clear-call}
    echo "== call-control requests from $sessions sessions (ALL_EVENTS + CLIENT_CONTROL), closed loop: $requests"
    start_server
    taskset -c $LOAD_CPUS "$LOAD" control --port "$PORT" --sessions "$sessions" --threads 2 --duration 10 \
        --warmup 2 --requests "$requests" --ready-file "$WORK/control.ready" >"$WORK/control.out" 2>&1 &
    local load=$!
    PIDS+=($!)
    await_file "$WORK/control.ready" "the call-control sessions" "$load"
    # The CPU each process used over 9 of the measured 10 s (parlo-load ends with them).
    sleep 2
    local procs=("$SERVER_PID" "${SERVER_PIDS[0]}" "$OPC_PID" "$load") names=(parlo parlo-mds parlo-opc parlo-load)
    local before=() i w0 w1
    for i in 0 1 2 3; do before[$i]=$(ticks "${procs[$i]}"); done
    w0=$(date +%s.%N)
    sleep 9
    local cpu=""
    for i in 0 1 2 3; do
        cpu+=" ${names[$i]}=$(awk -v a="${before[$i]}" -v b="$(ticks "${procs[$i]}")" -v s="$w0" -v e="$(date +%s.%N)" \
            -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", (b - a) / hz / (e - s)}')"
    done
    local rc=0
    wait "$load" || rc=$?
    echo "$(result "$WORK/control.out" | grep phase=requests) $(loadavg)"
    echo "    cpu_cores$cpu"
    echo "    $(result "$WORK/control.out" | grep phase=open)"
    [ "$rc" -eq 0 ] || { echo "    parlo-load ended with $rc:"; grep -v '^RESULT' "$WORK/control.out" | tail -3 | sed 's/^/    /'; }
    stop_server
}

# ---------------------------------------------------------------- requests

REQ_SESSIONS=${REQ_SESSIONS:-200}
REQ_PARTS=${REQ_PARTS:-"opc inside config message memory"}
REQ_OPC_KINDS=${REQ_OPC_KINDS:-"agent-stats call-data agent-state"}
REQ_INSIDE_KINDS=${REQ_INSIDE_KINDS:-"monitor register-vars"}
CONFIG_AGENTS=${CONFIG_AGENTS:-20000}

# The server's agent configuration table: $1 records from the stand-in (its config-agents
# line), which the key after them makes the server apply at once; returns once the server
# has reported that key's batch.
config_agents() {
    local keys i
    keys=$(grep -c "Added records of the ConfigKeys table." "$WORK/parlo.out" || true)
    opc_lines "config-agents $1 $AGENT_FIRST"
    await_line "$WORK/opc.out" "config-agents set" "the stand-in's config-agents" "$OPC_PID"
    for ((i = 0; i < 600; i++)); do
        [ "$(grep -c "Added records of the ConfigKeys table." "$WORK/parlo.out" || true)" -gt "$keys" ] && return 0
        sleep 0.1
    done
    echo "the server did not report the agent configuration's key" >&2
    exit 1
}

# One parlo-load request run on the load cores: $1 name, then its mode and options; prints its
# RESULT lines (and what it said when it failed).
request_run() {
    local name=$1 rc=0
    shift
    taskset -c $LOAD_CPUS "$LOAD" "$@" --port "$PORT" --ident "$name" >"$WORK/$name.out" 2>&1 || rc=$?
    local la
    la=$(loadavg)
    grep -h '^\(RESULT\|KIND\)' "$WORK/$name.out" | sed 's/^RESULT //; s/^KIND /    /' | while read -r line; do
        echo "$line $la"
    done
    [ "$rc" -eq 0 ] || { echo "    parlo-load ended with $rc:"; grep -v '^\(RESULT\|KIND\)' "$WORK/$name.out" | tail -5 | sed 's/^/    /' || true; }
}

requests() {
    local part kind
    for part in $REQ_PARTS; do
        case $part in
        opc | inside)
            local kinds=$REQ_OPC_KINDS
            [ "$part" = inside ] && kinds=$REQ_INSIDE_KINDS
            echo "== requests $part: $REQ_SESSIONS sessions, one request outstanding each, closed loop"
            start_server
            make_agents
            for kind in $kinds; do
                request_run "req-$kind" requests --sessions "$REQ_SESSIONS" --threads 2 --duration 10 --warmup 2 \
                    --requests "$kind" --agents "$AGENTS" --agent-first "$AGENT_FIRST"
            done
            stop_server
            ;;
        config)
            echo "== CONFIG_REQUEST_EVENT for the agent table (0x04) with $CONFIG_AGENTS agents, one version-24 client"
            start_server
            config_agents "$CONFIG_AGENTS"
            request_run req-config config-query --config-info 0x04 --rounds 5
            local got
            got=$(field agent_records "$(result "$WORK/req-config.out")")
            [ "$got" = "$CONFIG_AGENTS" ] || echo "    the server answered $got agent records, not $CONFIG_AGENTS"
            stop_server
            ;;
        message)
            echo "== USER_MESSAGE_REQ with Distribution 3 to 2,000 sessions, 100/s for 5 s"
            start_server
            request_run req-message user-message --sessions 2000 --threads 2 --rate 100 --duration 5 --warmup 1
            stop_server
            ;;
        memory)
            echo "== 10,000 SET_CALL_DATA_REQs outstanding (the stand-in answers no type 30 request)"
            start_server
            opc_lines "answer-none 30"
            await_line "$WORK/opc.out" "answer-none set" "the stand-in's answer-none"
            rm -f "$WORK/req-memory.ready"
            taskset -c $LOAD_CPUS "$LOAD" outstanding --port "$PORT" --ident req-memory --sessions "$REQ_SESSIONS" \
                --count 10000 --requests call-data --warmup 3 --duration 8 --ready-file "$WORK/req-memory.ready" \
                >"$WORK/req-memory.out" 2>&1 &
            local load=$! before after
            PIDS+=($!)
            await_line "$WORK/req-memory.ready" opened "the outstanding sessions" "$load"
            sleep 2
            before=$(rss_kb "$SERVER_PID")
            await_line "$WORK/req-memory.ready" sent "the outstanding requests" "$load"
            sleep 3
            after=$(rss_kb "$SERVER_PID")
            wait "$load" || true
            echo "memory requests=10000 rss_kb=$after before_kb=$before" \
                "bytes_per_request=$(((after - before) * 1024 / 10000)) $(loadavg)"
            echo "    $(result "$WORK/req-memory.out" | grep phase=held)"
            stop_server
            ;;
        *) echo "unknown requests part $part" >&2; exit 2 ;;
        esac
    done
}

# ---------------------------------------------------------------- call events

CALL_SESSIONS=${CALL_SESSIONS:-2000}
CALL_FORMS=${FORMS:-"delivered life"}
CALL_RATES=${RATES:-"0 100 10"}
CALL_REPS=${REPS:-3}
CALL_DURATION=${DURATION:-5}
CALL_WARMUP=${WARMUP:-2}
SAT_COUNT=${SAT_COUNT:-200000}   # events the stand-in offers at saturation (it runs past the window)
LIFE_EVENTS=4                    # CSTA events of a life: delivered, established, connection cleared, call cleared
REDIS_PORT=${REDIS_PORT:-29130}
PUB_CPU=$OPC_CPU                 # the stand-in OPC is stopped while Redis runs

call_count() {  # form: how many calls the stand-in keeps
    # Few enough that every call has had its BEGIN_CALL_EVENT before the window even at
    # 10/s: from then on each delivered event gives its clients the delivered frame alone,
    # the frame the Redis publisher sends.
    echo "${CALLS:-10}"
}

# Debian's redis-server, when missing and never in CI; its package's service is kept from
# starting, and only this script's own instance ever runs.
need_redis() {
    command -v redis-server >/dev/null && return 0
    [ -z "${CI:-}" ] || { echo "redis-server is missing (not installed in CI)" >&2; exit 1; }
    local guard=/usr/sbin/policy-rc.d made=
    [ -e $guard ] || { printf '#!/bin/sh\nexit 101\n' >$guard && chmod 755 $guard && made=1; }
    echo "installing Debian's redis-server (its service stays stopped)" >&2
    local ok=1
    apt-get install -y redis-server >/dev/null || ok=0
    [ -z "$made" ] || rm -f $guard
    [ $ok = 1 ] || { echo "apt-get install redis-server failed" >&2; exit 1; }
}

# CPU cores process $1 used over the readers' window that starts $CALL_WARMUP s from now.
window_cpu() {
    sleep "$CALL_WARMUP"
    local t0 w0
    t0=$(ticks "$1")
    w0=$(date +%s.%N)
    sleep "$CALL_DURATION"
    awk -v a="$t0" -v b="$(ticks "$1" 2>/dev/null || echo "$t0")" -v s="$w0" -v e="$(date +%s.%N)" \
        -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", (b - a) / hz / (e - s)}'
}

# At saturation the offered events outrun the server, which then works off a backlog sent
# before the window: its copies count too (the window still bounds their arrival).
backlog_option() { [ "$1" != 0 ] || echo --any-stamp; }

# The stand-in's command for $1 form at $2 events a second, $3 events at the most.
call_events_line() {
    # The agent road has no unpaced form: its highest rate stands for saturation.
    if [ "$1" = agent ]; then echo "agent-events $([ "$2" = 0 ] && echo 100000 || echo "$2") $3 from=$AGENT_FIRST"; return; fi
    echo "call-events $2 $3 calls=$(call_count "$1") form=$1"
}
# The server of a run, with the stand-in's agents when agent events are measured.
start_for_form() {
    start_server
    [ "$1" != agent ] || make_agents
}

# The frames one session receives for one call (a life, or two delivered events), saved for
# the Redis publisher: sets CALL_FRAMES (comma-separated files) and CALL_GROUPS_PER_LIFE.
capture_frames() {
    local form=$1 dir=$WORK/frames.$1 count
    rm -rf "$dir"
    mkdir -p "$dir"
    start_for_form "$form"
    taskset -c $READER_CPUS "$LOAD" cti-readers --port "$PORT" --sessions 1 --duration 4 --warmup 0 \
        --ident capture --save-frames "$dir" --save-count 64 --ready-file "$WORK/capture.ready" \
        >"$WORK/capture.$form.out" 2>&1 &
    local readers=$!
    PIDS+=($!)
    await_file "$WORK/capture.ready" "the capture session" "$readers"
    rm -f "$WORK/capture.ready"
    if [ "$form" = life ]; then count=$LIFE_EVENTS; else count=2; fi
    if [ "$form" = agent ]; then opc_lines "$(call_events_line agent 10 1)"; else
        opc_lines "call-events 10 $count calls=1 form=$form"
    fi
    wait "$readers" || true
    stop_server
    local files
    if [ "$form" = delivered ]; then
        # Once the call is known each event gives the delivered frame alone.
        files=$(ls "$dir" | tail -1)
    else
        files=$(ls "$dir")
    fi
    if [ -z "$files" ]; then
        echo "no call event reached the capture session ($form); the stand-in said:" >&2
        grep -i "call-events" "$WORK/opc.out" | tail -3 >&2 || true
        echo "    $(result "$WORK/capture.$form.out" || true)" >&2
        exit 1
    fi
    CALL_FRAMES=$(for f in $files; do printf '%s,' "$dir/$f"; done)
    CALL_FRAMES=${CALL_FRAMES%,}
    # Events of a life that reach the clients with a stamp (the created one gives them none).
    CALL_GROUPS=$(result "$WORK/capture.$form.out" | grep -o ' events=[0-9]*' | head -1 | cut -d= -f2 || true)
    echo "captured $form: $(ls "$dir" | tr '\n' ' ')-> publishing $(tr ',' '\n' <<<"$CALL_FRAMES" | xargs -n1 basename | tr '\n' ' ')(stamped events per call: $CALL_GROUPS)"
}

# One line per run: FIG server form rate rep copies/s events/s copy_p99_us last_p50_us
# last_p99_us cpu_cores load1 ok, then the readers' per-type lines.
call_fig() {  # server form rate rep out cpu load1
    local r
    r=$(result "$5" || true)
    local ok=1
    [ -n "$r" ] && [ "$(field failed "$r")" = 0 ] || ok=0
    echo "FIG $1 $2 $3 $4 $(field per_second "$r") $(field events_per_second "$r") $(field p99_us "$r")" \
        "$(field last_p50_us "$r") $(field last_p99_us "$r") $6 $7 $ok complete=$(field complete "$r")" \
        "events=$(field events "$r") received_by_type=$(field received_by_type "$r") $(loadavg)"
    grep '^BYTYPE' "$5" | sed 's/^BYTYPE mode=[^ ]* /    /' || true
}
field() { sed -n "s/.*[[:space:]]$1=\\([^ ]*\\).*/\\1/p" <<<" $2" | head -1; }

call_parlo_run() {  # form rate rep
    local form=$1 rate=$2 rep=$3 name=calls-parlo-$1-$2-$3 l0 count
    l0=$(cut -d' ' -f1 /proc/loadavg)
    start_for_form "$form"
    taskset -c $READER_CPUS "$LOAD" cti-readers --port "$PORT" --sessions "$CALL_SESSIONS" --threads 4 \
        --duration "$CALL_DURATION" --warmup "$CALL_WARMUP" --ident "c$rep" --ready-file "$WORK/$name.ready" \
        $(backlog_option "$rate") >"$WORK/$name.out" 2>&1 &
    local readers=$!
    PIDS+=($!)
    await_file "$WORK/$name.ready" "the ALL_EVENTS sessions" "$readers"
    if [ "$rate" = 0 ]; then count=$SAT_COUNT; else
        count=$(awk -v r="$rate" -v s="$((CALL_WARMUP + CALL_DURATION + 2))" 'BEGIN {printf "%d", r * s}')
    fi
    opc_lines "$(call_events_line "$form" "$rate" "$count")"
    local cpu
    cpu=$(window_cpu "$SERVER_PID")
    wait "$readers" || true
    stop_server
    call_fig parlo "$form" "$rate" "$rep" "$WORK/$name.out" "$cpu" "$l0"
}

call_redis_run() {  # form rate rep io-threads
    local form=$1 rate=$2 rep=$3 io=$4 name=calls-redis$4-$1-$2-$3 l0 extra=() pubrate=$2
    l0=$(cut -d' ' -f1 /proc/loadavg)
    [ "$io" -gt 1 ] && extra=(--io-threads "$io")
    taskset -c $SERVER_CPUS redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no \
        --maxclients $((CALL_SESSIONS + 1000)) --dir "$WORK" "${extra[@]}" >"$WORK/$name.redis" 2>&1 &
    local redis=$!
    PIDS+=($!)
    local i
    for ((i = 0; i < 100; i++)); do (exec 3<>/dev/tcp/127.0.0.1/$REDIS_PORT) 2>/dev/null && break; sleep 0.1; done
    taskset -c $READER_CPUS "$LOAD" redis-readers --port "$REDIS_PORT" --sessions "$CALL_SESSIONS" --threads 4 \
        --duration "$CALL_DURATION" --warmup "$CALL_WARMUP" --channel calls --ready-file "$WORK/$name.ready" \
        $(backlog_option "$rate") >"$WORK/$name.out" 2>&1 &
    local readers=$!
    PIDS+=($!)
    await_file "$WORK/$name.ready" "the Redis subscribers" "$readers"
    # Paced, the publisher sends the events of the OPC's rate that reach the clients.
    [ "$form" = life ] && [ "$rate" != 0 ] &&
        pubrate=$(awk -v r="$rate" -v g="$CALL_GROUPS" -v n="$LIFE_EVENTS" 'BEGIN {printf "%.3f", r * g / n}')
    taskset -c $PUB_CPU "$LOAD" redis-publish --port "$REDIS_PORT" --channel calls --rate "$pubrate" \
        --duration $((CALL_WARMUP + CALL_DURATION + 2)) --frames "$CALL_FRAMES" >"$WORK/$name.pub" 2>&1 &
    local publisher=$!
    PIDS+=($!)
    local cpu
    cpu=$(window_cpu "$redis")
    wait "$readers" || true
    kill "$publisher" "$redis" 2>/dev/null || true
    wait "$publisher" "$redis" 2>/dev/null || true
    call_fig "redis-io$io" "$form" "$rate" "$rep" "$WORK/$name.out" "$cpu" "$l0"
}

# Median (min-max) of each figure over the repetitions, per form, rate and server.
call_summary() {
    python3 -c '
import sys, collections
seconds = float(sys.argv[1])
rows = collections.OrderedDict()
for line in sys.stdin:
    w = line.split()
    if not w or w[0] != "FIG": continue
    server, form, rate = w[1], w[2], w[3]
    vals = []
    for x in w[5:12]:
        try: vals.append(float(x))
        except ValueError: vals.append(float("nan"))
    # Every frame the clients received, stamped or not (BEGIN_CALL_EVENT and the like).
    frames = [x.split("=", 1)[1] for x in w if x.startswith("received_by_type=")]
    total = sum(int(p.split(":")[1]) for p in frames[0].split(",") if ":" in p) if frames else -1
    vals.append(total / seconds if total >= 0 else float("nan"))
    rows.setdefault((form, rate, server), []).append(vals)
def fig(values, scale, fmt):
    v = sorted(x * scale for x in values if x == x and x >= 0)
    if not v: return "-"
    return (fmt % v[(len(v) - 1) // 2]) + " (" + (fmt % v[0]) + "-" + (fmt % v[-1]) + ")"
cols = [("client events/s", 0, 1, "%.0f"), ("all frames/s", 7, 1, "%.0f"), ("stamped events/s", 1, 1, "%.0f"), ("copy p99 ms", 2, 1e-3, "%.1f"),
        ("last p50 ms", 3, 1e-3, "%.1f"), ("last p99 ms", 4, 1e-3, "%.1f"), ("server cores", 5, 1, "%.2f"),
        ("load1", 6, 1, "%.1f")]
print("| form | rate | server | " + " | ".join(c[0] for c in cols) + " |")
print("|" + "---|" * (3 + len(cols)))
for (form, rate, server), runs in rows.items():
    cells = [fig([r[i] for r in runs], s, f) for _, i, s, f in cols]
    print("| %s | %s | %s | %s |" % (form, "sat" if rate == "0" else rate + "/s", server, " | ".join(cells)))
' "$CALL_DURATION"
}

calls() {
    echo "== call events to $CALL_SESSIONS ALL_EVENTS sessions beside Redis: forms $CALL_FORMS, rates $CALL_RATES, $CALL_REPS repetitions, $(loadavg)"
    need_redis
    local figures=$WORK/call-figures form rate rep io
    : >"$figures"
    for form in $CALL_FORMS; do
        capture_frames "$form"
        for rep in $(seq 1 "$CALL_REPS"); do
            for rate in $CALL_RATES; do
                call_parlo_run "$form" "$rate" "$rep" | tee -a "$figures"
                for io in 1 2; do call_redis_run "$form" "$rate" "$rep" "$io" | tee -a "$figures"; done
            done
        done
    done
    echo "-- median (min-max) over $CALL_REPS repetitions; client events: the stamped copies received;" \
        "all frames: every frame; last: from the send to the last of an event's $CALL_SESSIONS copies"
    call_summary <"$figures"
    echo "$(loadavg) at the end"
}

# The console's lines, one session; fails the figure when the server does not take them.
console() {
    local args=() line
    for line in "$@"; do args+=(-c "$line"); done
    "$CONSOLE" "${args[@]}" >"$WORK/console.out" 2>&1 || {
        echo "parlo-console failed; its output:" >&2
        tail -5 "$WORK/console.out" >&2
        exit 1
    }
}

selection() {
    echo "== opens with the client-trace and client-capture lists empty, with 100 entries in each, and cleared"
    [ -x "$CONSOLE" ] || { echo "missing $CONSOLE: build the release preset" >&2; exit 1; }
    start_server
    hold 2000 80 held --monitors 2
    echo "held $(result "$WORK/held.out" | grep phase=open) $(loadavg)"
    echo "empty lists: $(open_run sel-empty --services 0x20 --keep 1 --rate 0 --duration 2 --warmup 0.5)"
    sweep_pause
    local lines=() i
    for ((i = 0; i < 100; i++)); do
        lines+=("client_trace /ext 9$((100000 + i)) /periph 5000" "client_capture /ext 9$((100000 + i))")
    done
    console "${lines[@]}"
    console "client_trace" "client_capture"
    local listed
    listed=$(grep -c ' 9[0-9]\{6\} ' "$WORK/console.out" || true)
    [ "$listed" -eq 200 ] || { echo "the lists hold $listed entries, not 200" >&2; exit 1; }
    echo "100 entries each: $(open_run sel-full --services 0x20 --keep 1 --rate 0 --duration 2 --warmup 0.5)"
    sweep_pause
    console "client_trace /clear" "client_capture /clear"
    echo "cleared lists: $(open_run sel-cleared --services 0x20 --keep 1 --rate 0 --duration 2 --warmup 0.5)"
    wait "$HOLD_PID" || true
    stop_server
}

[ $# -eq 0 ] && set -- opens agent-opens events memory control
for what in "$@"; do
    case $what in
    opens) opens ;;
    agent-opens) agent_opens ;;
    events) events ;;
    memory) memory ;;
    control) control ;;
    requests) requests ;;
    calls) calls ;;
    selection) selection ;;
    *) echo "unknown figure $what" >&2; exit 2 ;;
    esac
done
