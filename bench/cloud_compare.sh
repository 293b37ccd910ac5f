#!/usr/bin/env bash
# Cloud-backup comparison: halvane-cli backing up to the reference server halvane-server, once unencrypted and
# once with client-side encryption, against restic backing up to `rclone serve restic`; both servers on
# loopback, one deterministic data set (the local comparison's), one run, one file system. Not part of the test
# suite; it takes minutes at the default scale.
#
# Usage:  bench/cloud_compare.sh                     (as root, so that the page cache can be dropped)
#         HALVANE_BENCH_SCALE=0.02 bench/cloud_compare.sh        quick smoke run (~40 MiB)
#         HALVANE_BENCH_SKIP_CLIENT=1 bench/cloud_compare.sh     restic alone, to try the harness
#
# Phases, each timed with /usr/bin/time -v (wall seconds including a final sync, the client's peak RSS and CPU
# time) after dropping the page cache:
#   initial backup, unchanged second run, run after a ~1 % change, full restore of the newest backup.
# Each server runs for the whole benchmark; its peak RSS (VmHWM, reset through /proc/PID/clear_refs before every
# phase) and CPU time per phase are read from /proc, so the client's and the server's figures stay apart.
# Throughput is data-set bytes (10^6 bytes = 1 MB) per wall second, shown beside this machine's one-core limits,
# measured in the same run with `openssl speed`: SHA-256 for the unencrypted set (every byte is hashed), and
# 1 / (1 / sha + 1 / aes) for the encrypted one (hashed and sealed with AES-256-GCM).
# Every restore is compared with the source (type, path, size, whole-second mtime and SHA-256 of every file,
# every folder). A cloud restore point lists files only, so folders without files cannot come back from
# halvane; the check counts them apart and they alone do not fail the run.
#
# Targets, shown beside the numbers: the initial encrypted backup and every full restore faster than restic
# over HTTP; an unchanged second run that uploads nothing (the run's uploaded_bytes, from `run --json`); the
# client's peak RSS under 256 MiB in every phase.
#
# Environment:
#   HALVANE_BENCH_SCALE      data set scale, 1 = about 2 GiB (default 1)
#   HALVANE_BENCH_SEED       generator seed (default 20240101)
#   HALVANE_BENCH_DIR        work folder; data, server stores, repositories and restores all go below it
#                            (default /var/tmp/halvane-cloud-bench)
#   HALVANE_BENCH_RESULTS    Markdown results file (default $HALVANE_BENCH_DIR/results-<time>.md)
#   HALVANE_BENCH_TOOLS      tools to run, in this order (default "halvane-plain halvane-enc restic")
#   HALVANE_BENCH_SKIP_CLIENT=1   leave out both halvane tools
#   HALVANE_CLI              halvane-cli binary (default: build-cloudbench/, build-bench/ or build/ of this tree)
#   HALVANE_SERVER           halvane-server binary (default: the same build folders)
#   HALVANE_BENCH_RESTIC_COMPRESSION  restic --compression value (default auto, restic's own default)
#   HALVANE_BENCH_KEEP=1     keep the run folder (data, server stores, repository) afterwards
#   HALVANE_BENCH_PROFILE=1  record each halvane phase of the client and of the server with `perf record -g`
#                            into logs/<phase>-<tool>.{client,server}.perf (the profiler's cost is in the times)
# The client's sign-in token and set password go to the credential store, so the client phases run on a
# private D-Bus session with a throw-away keyring (scripts/with-keyring); the user's keyring is never touched.
# The exit status is non-zero when a command failed or a restore differs from its source; missed targets
# are reported, not failed.
# shellcheck disable=SC2317  # the phase functions are called through measure
set -euo pipefail

# ---------------------------------------------------------------------------------------------------------------
# halvane-cli invocations: the one place to adapt when the CLI's commands change. `timed` runs its command under
# /usr/bin/time while a phase is measured, so it must be given a program, not a shell function. Passwords always
# travel on standard input, never on a command line that `ps` shows.
hv_login() {  # server origin, e-mail; the account password on standard input
    "$HALVANE_CLI" -q login "$2" --server "$1"
}
hv_create_set() {  # set name, source folder, "plain" or "encrypted"; an encrypted set's password on stdin
    # Volume snapshots do not exist here; "auto" would add a warning to every run.
    local encryption=()
    [[ $3 == encrypted ]] || encryption=(--no-encryption)
    "$HALVANE_CLI" -q cloud set create "$1" --source "$2" --manual --open-files off "${encryption[@]}"
}
hv_backup() {  # set name; the run's JSON record goes to $MEASURE_OUT.json
    timed "${HV_PROFILE[@]}" "$HALVANE_CLI" -q --json run "$1" >"$MEASURE_OUT.json"
}
hv_newest_run() {  # set name: prints the id of the set's newest restore point
    "$HALVANE_CLI" --json cloud runs --restorable --set "$1" |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["runs"][0]["id"])'
}
hv_restore() {  # set name, run id, destination (must not exist yet); an encrypted run's password on stdin
    timed "${HV_PROFILE[@]}" "$HALVANE_CLI" -q cloud restore "$2" "$3" --set "$1"
}
# ---------------------------------------------------------------------------------------------------------------

restic_init() { restic -r "$RESTIC_REPO" init; }
restic_backup() {
    (cd "$DATA" && timed restic -r "$RESTIC_REPO" --compression "$RESTIC_COMPRESSION" backup --host bench .)
}
restic_restore() { timed restic -r "$RESTIC_REPO" restore latest --host bench --target "$1"; }

BENCH_DIR_SCRIPT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=bench/bench_common.sh
source "$BENCH_DIR_SCRIPT/bench_common.sh"
REPO_ROOT="$(dirname "$BENCH_DIR_SCRIPT")"
GENERATOR="$BENCH_DIR_SCRIPT/make_dataset.py"

SCALE="${HALVANE_BENCH_SCALE:-1}"
SEED="${HALVANE_BENCH_SEED:-20240101}"
BASE="${HALVANE_BENCH_DIR:-/var/tmp/halvane-cloud-bench}"
TOOLS="${HALVANE_BENCH_TOOLS:-halvane-plain halvane-enc restic}"
RESTIC_COMPRESSION="${HALVANE_BENCH_RESTIC_COMPRESSION:-auto}"
RESULTS="${HALVANE_BENCH_RESULTS:-$BASE/results-$(date -u +%Y%m%dT%H%M%SZ).md}"
if [[ "${HALVANE_BENCH_SKIP_CLIENT:-0}" == 1 ]]; then
    TOOLS="$(tr ' ' '\n' <<<"$TOOLS" | grep -vx 'halvane-plain\|halvane-enc' | tr '\n' ' ' || true)"
fi
RSS_LIMIT_MIB=256

TIME_FILE=""
MEASURE_OUT=""
HV_PROFILE=()
FAILED=0
SERVER_PID=""
RCLONE_PID=""

die() { echo "cloud_compare: $*" >&2; exit 1; }
uses_client() { uses halvane-plain || uses halvane-enc; }

# Peak RSS and CPU time of a running server, from /proc ("-" once it has gone). "5" in clear_refs resets VmHWM
# to the current RSS.
PEAK_RESETS=1
server_reset_peak() { [[ ! -e /proc/$1 ]] || echo 5 2>/dev/null >"/proc/$1/clear_refs" || PEAK_RESETS=0; }
server_peak_kib() {
    local status
    status="$(cat "/proc/$1/status" 2>/dev/null)" || { echo "-"; return; }
    awk '/^VmHWM:/ { print $2; found = 1 } END { if (!found) print "-" }' <<<"$status"
}
server_cpu_ticks() {
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || { echo "-"; return; }
    # The command name in parentheses may hold blanks; utime and stime follow it as the 12th and 13th fields.
    awk '{ print $12 + $13 }' <<<"${stat##*) }"
}
CLOCK_TICKS="$(getconf CLK_TCK)"

# The server a tool talks to.
server_of() {
    case "$1" in
        halvane-*) printf '%s' "$SERVER_PID" ;;
        restic) printf '%s' "$RCLONE_PID" ;;
    esac
}

# Bytes a backup run added: halvane's uploaded_bytes (plain bytes of the chunks it uploaded) from its JSON record,
# restic's "Added to the repository" (uncompressed bytes of new data; restic prints it rounded).
uploaded_bytes() {  # tool, phase's output prefix
    case "$1" in
        halvane-*)
            [[ -s "$2.json" ]] || { echo "-"; return; }
            python3 -c '
import json, sys
try:
    value = (json.load(open(sys.argv[1])).get("result") or {}).get("uploaded_bytes")
except ValueError:
    value = None
print(value if isinstance(value, int) else "-")' "$2.json"
            ;;
        restic)
            awk '/^Added to the repository:/ {
                    unit["B"] = 1; unit["KiB"] = 1024; unit["MiB"] = 1048576; unit["GiB"] = 1073741824
                    unit["TiB"] = 1099511627776
                    if ($6 in unit) { printf "%.0f", $5 * unit[$6]; found = 1 }
                 } END { if (!found) print "-" }' "$2.log"
            ;;
    esac
}

# The requests halvane-server has logged so far (one line each).
server_requests() { grep -cE '^INFO server: [A-Z]+ /' "$LOGS/halvane-server.log" 2>/dev/null || true; }

# measure PHASE TOOL FUNCTION ARGS...: runs FUNCTION (which calls `timed` once) with a cold page cache and
# appends "phase tool wall_s client_rss_kib status client_cpu_s server_rss_kib server_cpu_s uploaded_bytes
# requests" to the timings. FUNCTION may write further output next to the log, under the prefix $MEASURE_OUT.
measure() {
    local phase="$1" tool="$2"
    shift 2
    MEASURE_OUT="$LOGS/$phase-$tool"
    local log="$MEASURE_OUT.log"
    TIME_FILE="$MEASURE_OUT.time"
    rm -f "$TIME_FILE"
    drop_caches
    local server
    server="$(server_of "$tool")"
    server_reset_peak "$server"
    local ticks_before requests_before
    ticks_before="$(server_cpu_ticks "$server")"
    requests_before="$(server_requests)"
    local status=0 server_perf=""
    HV_PROFILE=()
    if [[ "${HALVANE_BENCH_PROFILE:-0}" == 1 && $tool == halvane-* ]]; then
        HV_PROFILE=(perf record -q -g -o "$MEASURE_OUT.client.perf" --)
        perf record -q -g -p "$server" -o "$MEASURE_OUT.server.perf" >/dev/null 2>&1 &
        server_perf=$!
    fi
    "$@" >"$log" 2>&1 || status=$?
    if [[ -n $server_perf ]]; then
        kill -INT "$server_perf" 2>/dev/null || true
        wait "$server_perf" 2>/dev/null || true
    fi
    HV_PROFILE=()
    TIME_FILE=""
    local server_rss server_cpu
    server_rss="$(server_peak_kib "$server")"
    server_cpu="$(awk -v a="$ticks_before" -v b="$(server_cpu_ticks "$server")" -v t="$CLOCK_TICKS" \
        'BEGIN { if (a == "-" || b == "-") print "-"; else printf "%.2f", (b - a) / t }')"
    local wall rss cpu
    if [[ -s "$MEASURE_OUT.time" ]]; then
        wall="$(awk -F': ' '/Elapsed \(wall clock\)/ {
                    n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.2f", s }' \
                "$MEASURE_OUT.time")"
        rss="$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$MEASURE_OUT.time")"
        cpu="$(awk -F': ' '/User time \(seconds\)|System time \(seconds\)/ { s += $2 } END { printf "%.2f", s }' \
                "$MEASURE_OUT.time")"
    else
        wall="-"
        rss="-"
        cpu="-"
        [[ $status != 0 ]] || status=127
    fi
    if [[ $status != 0 ]]; then
        FAILED=1
        echo "   $tool failed with status $status; last lines of $log:" >&2
        tail -n 15 "$log" | sed 's/^/     /' >&2
    fi
    local uploaded="-" requests="-"
    [[ $phase == restore ]] || uploaded="$(uploaded_bytes "$tool" "$MEASURE_OUT")"
    [[ $tool != halvane-* ]] || requests=$(($(server_requests) - requests_before))
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$phase" "$tool" "$wall" "$rss" "$status" "$cpu" \
        "$server_rss" "$server_cpu" "$uploaded" "$requests" >>"$TIMINGS"
    printf '   %-10s %-13s %8s s %8s KiB peak %8s KiB server peak%s\n' "$phase" "$tool" "$wall" "$rss" \
        "$server_rss" "$([[ $status == 0 ]] || echo "  (exit status $status)")"
    MEASURE_OUT=""
}

# missing_empty_folders SOURCE_DIGEST DIGEST: when the only difference is folders of the source that hold no file
# (empty, or holding empty folders only), prints how many; otherwise prints nothing.
missing_empty_folders() {
    python3 - "$1" "$2" <<'PYTHON'
import sys

def lines(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as handle:
        return set(handle.read().splitlines())

source, restored = lines(sys.argv[1]), lines(sys.argv[2])
missing, extra = source - restored, restored - source
files = [line[5:].rsplit(" ", 3)[0] for line in source if line.startswith("file ")]
holds_file = lambda folder: any(path.startswith(folder + "/") for path in files)
if missing and not extra and all(line.startswith("dir ") and not holds_file(line[4:]) for line in missing):
    print(len(missing))
PYTHON
}

# check NAME FOLDER [files]: compares FOLDER with the source by type, path, size, whole-second mtime and
# SHA-256. With "files", folders that hold no file may be missing: a cloud restore point lists files only, so
# empty folders cannot come back; the result says how many did not, and that alone does not fail the run.
check() {
    local name="$1" folder="$2" mode="${3:-}" result
    local file="${name// /-}"
    local digest="$LOGS/digest-$file.txt"
    if [[ ! -d "$folder" ]]; then
        result="missing"
    else
        python3 "$GENERATOR" digest "$folder" >"$digest"
        if cmp -s "$SOURCE_DIGEST" "$digest"; then
            result="yes"
        else
            diff "$SOURCE_DIGEST" "$digest" >"$LOGS/diff-$file.txt" || true
            local empty=""
            [[ $mode != files ]] || empty="$(missing_empty_folders "$SOURCE_DIGEST" "$digest")"
            if [[ -n "$empty" ]]; then
                result="every file yes; $empty folders without files not restored (logs/diff-$file.txt)"
            else
                result="NO ($(grep -c '^[<>]' "$LOGS/diff-$file.txt") differing lines, logs/diff-$file.txt)"
                FAILED=1
            fi
        fi
    fi
    [[ $result != missing ]] || FAILED=1
    printf '%s\t%s\n' "$name" "$result" >>"$CHECKS"
    echo "   $name equals the source: $result"
}

# wait_for_text FILE REGEX PID: prints the first match of REGEX in FILE once the process PID has written it.
wait_for_text() {
    local deadline=$((SECONDS + 30)) found
    while ((SECONDS < deadline)); do
        found="$(grep -m 1 -oE "$2" "$1" 2>/dev/null || true)"
        if [[ -n "$found" ]]; then
            printf '%s' "${found%%$'\n'*}"
            return 0
        fi
        kill -0 "$3" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# Stops the servers this script started, by their process ids.
stop_servers() {
    local pid
    for pid in "$SERVER_PID" "$RCLONE_PID"; do
        [[ -n "$pid" ]] || continue
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    SERVER_PID=""
    RCLONE_PID=""
}
trap stop_servers EXIT

# openssl speed's bytes per second for one 4 MiB block, as MB/s.
openssl_rate() {  # algorithm
    openssl speed -seconds 1 -bytes 4194304 -mr -evp "$1" 2>/dev/null |
        awk -F: '/^\+F:/ { printf "%.0f", $4 / 1000000; found = 1 } END { exit !found }'
}

# ---------------------------------------------------------------------------------------------------------------
# Preparation

[[ -f "$GENERATOR" ]] || die "the generator $GENERATOR is missing"
awk -v s="$SCALE" 'BEGIN { exit !(s + 0 > 0) }' || die "HALVANE_BENCH_SCALE must be a number above 0"
[[ -n "${TOOLS// /}" ]] || die "no tools selected"
for tool in $TOOLS; do
    [[ " halvane-plain halvane-enc restic " == *" $tool "* ]] ||
        die "unknown tool \"$tool\" in HALVANE_BENCH_TOOLS"
done
[[ " auto off max " == *" $RESTIC_COMPRESSION "* ]] ||
    die "HALVANE_BENCH_RESTIC_COMPRESSION must be auto, off or max"

missing_packages=()
command -v python3 >/dev/null || missing_packages+=(python3)
command -v openssl >/dev/null || missing_packages+=(openssl)
[[ -x /usr/bin/time ]] || missing_packages+=(time)
if uses restic; then
    command -v restic >/dev/null || missing_packages+=(restic)
    command -v rclone >/dev/null || missing_packages+=(rclone)
fi
if uses_client; then
    command -v dbus-run-session >/dev/null || missing_packages+=(dbus dbus-bin)
    command -v gnome-keyring-daemon >/dev/null || missing_packages+=(gnome-keyring)
    [[ "${HALVANE_BENCH_PROFILE:-0}" != 1 ]] || command -v perf >/dev/null || missing_packages+=(linux-perf)
fi
if ((${#missing_packages[@]})); then
    [[ $EUID == 0 ]] || die "missing ${missing_packages[*]}; install them or run as root"
    note "installing ${missing_packages[*]}"
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing_packages[@]}"
fi

# The client keeps its sign-in token and the set password in the credential store: run on a private session
# bus with a throw-away keyring.
if uses_client && [[ "${HALVANE_BENCH_PRIVATE_KEYRING:-0}" != 1 ]]; then
    exec dbus-run-session -- bash "$REPO_ROOT/scripts/with-keyring" \
        env HALVANE_BENCH_PRIVATE_KEYRING=1 bash "${BASH_SOURCE[0]}" "$@"
fi

find_program() {  # name: the first built copy in this tree's build folders
    local candidate
    for candidate in "$REPO_ROOT"/{build-cloudbench,build-bench,build}/src/{,cli/,server/}"$1"; do
        if [[ -x "$candidate" ]]; then
            printf '%s' "$candidate"
            return 0
        fi
    done
    return 1
}
if uses_client; then
    [[ -n "${HALVANE_CLI:-}" ]] || HALVANE_CLI="$(find_program halvane-cli || true)"
    [[ -n "${HALVANE_SERVER:-}" ]] || HALVANE_SERVER="$(find_program halvane-server || true)"
    [[ -x "${HALVANE_CLI:-}" ]] ||
        die "halvane-cli not found; build it, set HALVANE_CLI, or set HALVANE_BENCH_SKIP_CLIENT=1"
    [[ -x "${HALVANE_SERVER:-}" ]] ||
        die "halvane-server not found; build it, set HALVANE_SERVER, or set HALVANE_BENCH_SKIP_CLIENT=1"
    HALVANE_CLI="$(cd "$(dirname "$HALVANE_CLI")" && pwd)/$(basename "$HALVANE_CLI")"
    HALVANE_SERVER="$(cd "$(dirname "$HALVANE_SERVER")" && pwd)/$(basename "$HALVANE_SERVER")"
fi

mkdir -p "$BASE" "$(dirname "$RESULTS")"
BASE="$(cd "$BASE" && pwd)"
RUN="$BASE/run"
DATA="$RUN/data"
LOGS="$RUN/logs"
SERVER_DATA="$RUN/halvane-server"
RCLONE_DATA="$RUN/rclone-store"
TIMINGS="$RUN/timings.tsv"
CHECKS="$RUN/checks.tsv"
# Only a folder this script made is ever removed wholesale.
if [[ -e "$RUN" ]]; then
    [[ -f "$RUN/.halvane-cloud-bench-run" ]] ||
        die "$RUN exists and was not made by this script; remove it yourself"
    rm -rf "$RUN"
fi
mkdir -p "$RUN" "$LOGS"
touch "$RUN/.halvane-cloud-bench-run"

# Data, the server's two stores (unencrypted and encrypted chunks never coincide, each a little above the data),
# restic's, one restore at a time, and the capture cache of the largest file.
require_space "$(awk -v s="$SCALE" 'BEGIN { printf "%d", s * 2 * 1024 * 1024 * 7 }')"

choose_cache_drop

# A private configuration, session lock and temporary folder (the client's capture caches), so the benchmark
# neither reads nor waits for a user's client and keeps all its bytes on the work folder's file system.
export APPDATA="$RUN/appdata"
export XDG_RUNTIME_DIR="$RUN/runtime"
export TMPDIR="$RUN/tmp"
export RESTIC_CACHE_DIR="$RUN/restic-cache"
export RCLONE_CONFIG="$RUN/rclone.conf"
# Throw-away repositories and accounts: fresh random passwords per run unless the caller gives restic's.
random_secret() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }
export RESTIC_PASSWORD="${RESTIC_PASSWORD:-$(random_secret)}"
HV_ACCOUNT_PASSWORD="$(random_secret)"
HV_SET_PASSWORD="$(random_secret)"
HV_EMAIL="bench@example.com"
HV_PLAIN_SET="bench-plain"
HV_ENC_SET="bench-encrypted"
mkdir -p "$APPDATA" "$TMPDIR"
mkdir -m 700 "$XDG_RUNTIME_DIR"
: >"$RCLONE_CONFIG"

LOAD_START="$(cut -d ' ' -f 1-3 /proc/loadavg)"
note "generating the data set (scale $SCALE, seed $SEED) in $DATA"
start=$SECONDS
python3 "$GENERATOR" generate "$DATA" --scale "$SCALE" --seed "$SEED"
python3 "$GENERATOR" stats "$DATA" >"$RUN/stats-initial.txt"
echo "   $(tr '\n' ' ' <"$RUN/stats-initial.txt")($((SECONDS - start)) s)"

note "this machine's one-core limits (openssl speed, 4 MiB blocks)"
SHA_MBPS="$(openssl_rate sha256)" || die "openssl speed -evp sha256 gave no figure"
AES_MBPS="$(openssl_rate aes-256-gcm)" || die "openssl speed -evp aes-256-gcm gave no figure"
COMBINED_MBPS="$(awk -v s="$SHA_MBPS" -v a="$AES_MBPS" 'BEGIN { printf "%.0f", 1 / (1 / s + 1 / a) }')"
echo "   SHA-256 $SHA_MBPS MB/s, AES-256-GCM $AES_MBPS MB/s, both in turn $COMBINED_MBPS MB/s"

if uses restic; then
    note "starting rclone serve restic"
    mkdir -p "$RCLONE_DATA"
    rclone serve restic --addr 127.0.0.1:0 "$RCLONE_DATA" >"$LOGS/rclone.log" 2>&1 &
    RCLONE_PID=$!
    RESTIC_URL="$(wait_for_text "$LOGS/rclone.log" 'http://127\.0\.0\.1:[0-9]+/' "$RCLONE_PID")" ||
        die "rclone serve restic did not start; see $LOGS/rclone.log"
    RESTIC_REPO="rest:$RESTIC_URL"
    echo "   $RESTIC_REPO"
    restic_init >"$LOGS/init-restic.log" 2>&1 || die "restic init failed; see $LOGS/init-restic.log"
fi

if uses_client; then
    note "starting halvane-server"
    # Quota is not what is measured here: leave room for both sets at any scale.
    "$HALVANE_SERVER" user add "$HV_EMAIL" --data "$SERVER_DATA" --quota-bytes 1099511627776 \
        <<<"$HV_ACCOUNT_PASSWORD" >"$LOGS/init-server.log" 2>&1 ||
        die "creating the server account failed; see $LOGS/init-server.log"
    "$HALVANE_SERVER" serve --data "$SERVER_DATA" --port 0 >"$LOGS/halvane-server.out" \
        2>"$LOGS/halvane-server.log" &
    SERVER_PID=$!
    HV_ORIGIN="$(wait_for_text "$LOGS/halvane-server.out" 'http://127\.0\.0\.1:[0-9]+' "$SERVER_PID")" ||
        die "halvane-server did not start; see $LOGS/halvane-server.log"
    echo "   $HV_ORIGIN"
    hv_login "$HV_ORIGIN" "$HV_EMAIL" <<<"$HV_ACCOUNT_PASSWORD" >"$LOGS/init-halvane.log" 2>&1 ||
        die "signing in failed; see $LOGS/init-halvane.log"
    if uses halvane-plain; then
        hv_create_set "$HV_PLAIN_SET" "$DATA" plain </dev/null >>"$LOGS/init-halvane.log" 2>&1 ||
            die "creating the unencrypted set failed; see $LOGS/init-halvane.log"
    fi
    if uses halvane-enc; then
        hv_create_set "$HV_ENC_SET" "$DATA" encrypted <<<"$HV_SET_PASSWORD" >>"$LOGS/init-halvane.log" 2>&1 ||
            die "creating the encrypted set failed; see $LOGS/init-halvane.log"
    fi
fi

# ---------------------------------------------------------------------------------------------------------------
# Phases

backup_phase() {  # phase name
    note "$1"
    for tool in $TOOLS; do
        case "$tool" in
            halvane-plain) measure "$1" "$tool" hv_backup "$HV_PLAIN_SET" ;;
            halvane-enc) measure "$1" "$tool" hv_backup "$HV_ENC_SET" ;;
            restic) measure "$1" "$tool" restic_backup ;;
            *) die "unknown tool $tool" ;;
        esac
    done
}

backup_phase initial
backup_phase unchanged
note "changing ~1 % of the data set"
python3 "$GENERATOR" change "$DATA" --seed "$SEED" | sed 's/^/   /'
python3 "$GENERATOR" stats "$DATA" >"$RUN/stats-changed.txt"
backup_phase changed

note "source digest"
SOURCE_DIGEST="$LOGS/digest-source.txt"
python3 "$GENERATOR" digest "$DATA" >"$SOURCE_DIGEST"

# hv_restore_set TOOL SET PASSWORD DEST: restores the set's newest run; the password goes on standard input.
hv_restore_set() {
    local run
    if ! run="$(hv_newest_run "$2" 2>"$LOGS/runs-$1.log")" || [[ -z "$run" ]]; then
        echo "   no committed $1 run found; see $LOGS/runs-$1.log" >&2
        FAILED=1
        printf 'restore\t%s\t-\t-\tno run\t-\t-\t-\t-\t-\n' "$1" >>"$TIMINGS"
        return
    fi
    echo "   newest $1 run: $run"
    measure restore "$1" hv_restore "$2" "$run" "$4" <<<"$3"
    check "$1 restore" "$4" files
}

note "full restore"
for tool in $TOOLS; do
    dest="$RUN/restore-$tool"
    case "$tool" in
        halvane-plain) hv_restore_set "$tool" "$HV_PLAIN_SET" "" "$dest" ;;
        halvane-enc) hv_restore_set "$tool" "$HV_ENC_SET" "$HV_SET_PASSWORD" "$dest" ;;
        restic)
            measure restore restic restic_restore "$dest"
            check "restic restore" "$dest"
            ;;
    esac
    [[ "${HALVANE_BENCH_KEEP:-0}" == 1 ]] || rm -rf "$dest"
done

# ---------------------------------------------------------------------------------------------------------------
# Report

stat_of() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
tool_version() {
    case "$1" in
        halvane-plain | halvane-enc)
            "$HALVANE_CLI" --version 2>/dev/null | head -n 1 || echo "halvane-cli (version unknown)"
            ;;
        restic) echo "$(restic version | head -n 1); $(rclone version | head -n 1)" ;;
    esac
}
server_sizes="$(
    ! uses_client || echo "- halvane-server (both sets, metadata and chunks): $(size_of "$SERVER_DATA")"
    ! uses restic || echo "- restic repository (rclone's folder): $(size_of "$RCLONE_DATA")"
)"
stop_servers

peak_note=""
((PEAK_RESETS)) || peak_note=" Server peaks could not be reset between phases; they are the peaks so far."
{
    echo "# Cloud backup comparison"
    echo
    echo "- Date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
    echo "- Tree: $(git -C "$REPO_ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
    echo "- Machine: $(nproc) CPUs, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)," \
        "$(awk '/MemTotal/ { printf "%.1f GiB RAM", $2 / 1048576 }' /proc/meminfo), $(uname -sr)"
    echo "- File system: $(df -PT "$BASE" | awk 'NR == 2 { print $2 " on " $1 }') ($BASE)"
    echo "- Page cache: $CACHE_NOTE"
    echo "- Network: both servers on loopback over plain HTTP, each started once for the whole run"
    echo "- Load average (1, 5, 15 min): $LOAD_START at the start, $(cut -d ' ' -f 1-3 /proc/loadavg) at the end" \
        "(other work on the machine makes the times noisy)"
    echo "- Data set: scale $SCALE, seed $SEED; initial: $(tr '\n' ' ' <"$RUN/stats-initial.txt")"
    echo "  after the change step: $(tr '\n' ' ' <"$RUN/stats-changed.txt")"
    echo "- One-core limits (openssl speed, 4 MiB blocks): SHA-256 $SHA_MBPS MB/s, AES-256-GCM $AES_MBPS MB/s," \
        "both in turn $COMBINED_MBPS MB/s"
    echo "- restic: --compression $RESTIC_COMPRESSION, encrypts always; halvane-enc encrypts on the client" \
        "(AES-256-GCM), halvane-plain does not"
    for tool in $TOOLS; do echo "- $tool: $(tool_version "$tool")"; done
    echo
    echo "MB/s is data-set bytes (10^6) per wall second; \"of limit\" compares it with SHA-256 for halvane-plain" \
        "and with SHA-256 and AES-256-GCM in turn for halvane-enc. \"x restic\" is the wall time divided by" \
        "restic's in the same phase. Uploaded is the plain bytes of the chunks a run uploaded (restic: the data" \
        "it added, before compression). Server figures are halvane-server's for halvane, rclone's for restic;" \
        "requests are those halvane-server logged during the phase, and req/file those per file of the data set." \
        "Peak RSS must stay below $RSS_LIMIT_MIB MiB for the client in every phase.$peak_note"
    echo
    awk -F'\t' -v tools="$TOOLS" -v rss_limit="$RSS_LIMIT_MIB" -v sha="$SHA_MBPS" -v combined="$COMBINED_MBPS" \
        -v bytes_initial="$(stat_of "$RUN/stats-initial.txt" bytes)" \
        -v bytes_changed="$(stat_of "$RUN/stats-changed.txt" bytes)" \
        -v files_initial="$(stat_of "$RUN/stats-initial.txt" files)" \
        -v files_changed="$(stat_of "$RUN/stats-changed.txt" files)" '
        BEGIN {
            split("initial unchanged changed restore", order, " ")
            label["initial"] = "initial backup"; label["unchanged"] = "unchanged run"
            label["changed"] = "after ~1 % change"; label["restore"] = "full restore"
            data["initial"] = bytes_initial; data["unchanged"] = bytes_initial
            data["changed"] = bytes_changed; data["restore"] = bytes_changed
            count["initial"] = files_initial; count["unchanged"] = files_initial
            count["changed"] = files_changed; count["restore"] = files_changed
            limit["halvane-plain"] = sha; limit["halvane-enc"] = combined
            row = "| %-17s | %-13s | %7s | %7s | %8s | %8s | %12s | %14s | %12s | %14s | %12s | %8s | %8s | %-31s | %-20s |\n"
        }
        { wall[$1, $2] = $3; rss[$1, $2] = $4; status[$1, $2] = $5; cpu[$1, $2] = $6; srss[$1, $2] = $7
          scpu[$1, $2] = $8; up[$1, $2] = $9; req[$1, $2] = $10; seen[$1, $2] = 1 }
        function ok(v) { return v != "-" && v != "" }
        function good(p, t) { return seen[p, t] && status[p, t] == 0 && ok(wall[p, t]) }
        function mib(v) { return ok(v) ? sprintf("%.1f", v / 1024) : "-" }
        function ratio(p, t) {
            if (!good(p, t) || !good(p, "restic")) return ""
            if (wall[p, "restic"] + 0 == 0) return "n/a"
            return sprintf("%.2f", wall[p, t] / wall[p, "restic"])
        }
        END {
            printf row, "Phase", "Tool", "Wall s", "MB/s", "of limit", "x restic", "Uploaded MiB",
                "Client RSS MiB", "Client CPU s", "Server RSS MiB", "Server CPU s", "Requests", "Req/file", "Target", "Met"
            printf "|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "-------------------", "---------------",
                "--------:", "--------:", "---------:", "---------:", "-------------:", "---------------:",
                "-------------:", "---------------:", "-------------:", "---------:", "---------:",
                "---------------------------------", "----------------------"
            n = split(tools, tool, " ")
            for (i = 1; i <= 4; i++) {
                p = order[i]
                for (j = 1; j <= n; j++) {
                    t = tool[j]
                    if (!seen[p, t]) continue
                    w = good(p, t) ? wall[p, t] : "failed (" status[p, t] ")"
                    rate = share = ""
                    if (good(p, t) && wall[p, t] + 0 > 0 && data[p] + 0 > 0) {
                        rate = sprintf("%.1f", data[p] / 1e6 / wall[p, t])
                        if (t in limit) share = sprintf("%.0f %%", 100 * rate / limit[t])
                    }
                    uploaded = ok(up[p, t]) ? sprintf("%.1f", up[p, t] / 1048576) : "-"
                    per_file = (ok(req[p, t]) && count[p] + 0 > 0) ? sprintf("%.3f", req[p, t] / count[p]) : "-"
                    r = (t == "restic") ? "" : ratio(p, t)
                    target = met = ""
                    if (t != "restic") {
                        time_target = (p == "initial" && t == "halvane-enc") || p == "restore"
                        if (time_target) {
                            target = "< 1.00 x restic; "
                            met = (r == "" || r == "n/a") ? "time ?" : ((r + 0 < 1) ? "time yes" : "time NO")
                        } else if (p == "unchanged") {
                            target = "0 bytes uploaded; "
                            met = !ok(up[p, t]) ? "upload ?" : ((up[p, t] + 0 == 0) ? "upload yes" : "upload NO")
                        }
                        target = target "RSS < " rss_limit " MiB"
                        rss_met = !ok(rss[p, t]) ? "RSS ?" : ((rss[p, t] / 1024 < rss_limit) ? "RSS yes" : "RSS NO")
                        met = good(p, t) ? met (met == "" ? "" : ", ") rss_met : "failed"
                    }
                    printf row, label[p], t, w, rate, share, r, uploaded, mib(rss[p, t]), cpu[p, t], mib(srss[p, t]),
                        scpu[p, t], req[p, t], per_file, target, met
                }
            }
        }' "$TIMINGS"
    echo
    echo "Correctness (type, path, size, mtime and SHA-256 of every file; every folder):"
    echo
    while IFS=$'\t' read -r name result; do echo "- $name equals the source: $result"; done <"$CHECKS"
    echo
    echo "Storage used after the three backup runs (MiB):"
    echo
    echo "- source: $(size_of "$DATA")"
    echo "$server_sizes"
} >"$RESULTS"

echo
cat "$RESULTS"
echo
cp -r "$LOGS" "${RESULTS%.md}-logs"
echo "Results written to $RESULTS, logs to ${RESULTS%.md}-logs"
if [[ "${HALVANE_BENCH_KEEP:-0}" == 1 ]]; then
    echo "Run folder kept: $RUN"
else
    rm -rf "$RUN"
fi
exit "$FAILED"
