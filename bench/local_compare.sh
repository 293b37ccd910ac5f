#!/usr/bin/env bash
# Local-backup comparison: halvane-cli against restic, BorgBackup and rsync on one deterministic data set,
# in one run, on one file system. Not part of the test suite; it takes minutes at the default scale.
#
# Usage:  bench/local_compare.sh                     (as root, so that the page cache can be dropped)
#         HALVANE_BENCH_SCALE=0.05 bench/local_compare.sh        quick smoke run (~100 MiB)
#
# Phases, each timed with /usr/bin/time -v (wall seconds including a final sync, peak RSS, and the bytes the tool
# wrote from /proc/<pid>/io "write_bytes") after dropping the page cache:
#   initial backup, unchanged run, run after a ~1 % change, verify of the newest point, full restore.
# restic's verify is `check --read-data`, borg's `check --verify-data`; rsync -a is the plain-mirror bound
# for the three backup phases. Every restore (and the halvane and rsync mirrors) is compared with the source.
#
# Environment:
#   HALVANE_BENCH_SCALE      data set scale, 1 = about 2 GiB (default 1)
#   HALVANE_BENCH_SEED       generator seed (default 20240101)
#   HALVANE_BENCH_DIR        work folder; data, repositories and restores all go below it
#                            (default /var/tmp/halvane-bench)
#   HALVANE_BENCH_RESULTS    Markdown results file (default $HALVANE_BENCH_DIR/results-<time>.md)
#   HALVANE_BENCH_TOOLS      tools to run, in this order (default "halvane restic borg rsync")
#   HALVANE_BENCH_SKIP_CLIENT=1   leave out the halvane-cli phases
#   HALVANE_CLI              halvane-cli binary (default: build-bench/ or build/ of this tree)
#   HALVANE_BENCH_BORG_ENCRYPTION  borg init --encryption value (default none, like halvane's local store;
#                            any other mode uses BORG_PASSPHRASE)
#   HALVANE_BENCH_KEEP=1     keep the run folder (data, repositories) afterwards
# The exit status is non-zero when a command failed or a restore differs from its source; missed targets
# are reported, not failed.
# shellcheck disable=SC2317  # the phase functions are called through measure
set -euo pipefail

# ---------------------------------------------------------------------------------------------------------------
# halvane-cli invocations: the one place to adapt when the CLI's commands change. `timed` runs its command under
# /usr/bin/time while a phase is measured, so it must be given a program, not a shell function.
hv_create_set() {  # source folder, local target folder
    # Volume snapshots do not exist here; "auto" would add a warning (exit status 3) to every run.
    "$HALVANE_CLI" -q set create bench --source "$1" --target "$2" --manual --open-files off
}
hv_backup() {
    timed "$HALVANE_CLI" -q run bench
}
hv_catalog() {  # the set folder that `points`, `verify` and `restore` open: the only one in the target
    local folders=("$HV_TARGET/Halvane Backups"/*/)
    [[ -d "${folders[0]}" ]] || return 1
    printf '%s' "${folders[0]%/}"
}
hv_newest_point() {
    "$HALVANE_CLI" points "$(hv_catalog)" |
        grep -oE 'point:[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{6}' | sort | tail -n 1
}
hv_verify() {  # point id
    timed "$HALVANE_CLI" -q verify "$(hv_catalog)" "$1"
}
hv_restore() {  # point id, destination (must not exist yet)
    timed "$HALVANE_CLI" -q restore "$(hv_catalog)" "$1" "$2"
}
hv_mirror() {
    printf '%s/current' "$(hv_catalog)"
}
# ---------------------------------------------------------------------------------------------------------------

restic_init() { restic -r "$RESTIC_REPO" init; }
restic_backup() { (cd "$DATA" && timed restic -r "$RESTIC_REPO" backup --host bench .); }
restic_verify() { timed restic -r "$RESTIC_REPO" check --read-data; }
restic_restore() { timed restic -r "$RESTIC_REPO" restore latest --host bench --target "$1"; }

borg_init() { borg init --encryption="$BORG_ENCRYPTION" "$BORG_REPO"; }
borg_backup() { (cd "$DATA" && timed borg create "$BORG_REPO::$1" .); }
borg_verify() { timed borg check --verify-data "$BORG_REPO"; }
borg_restore() { mkdir "$2" && (cd "$2" && timed borg extract "$BORG_REPO::$1"); }

rsync_backup() { timed rsync -a --delete "$DATA/" "$RSYNC_MIRROR/"; }

BENCH_DIR_SCRIPT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=bench/bench_common.sh
source "$BENCH_DIR_SCRIPT/bench_common.sh"
REPO_ROOT="$(dirname "$BENCH_DIR_SCRIPT")"
GENERATOR="$BENCH_DIR_SCRIPT/make_dataset.py"

SCALE="${HALVANE_BENCH_SCALE:-1}"
SEED="${HALVANE_BENCH_SEED:-20240101}"
BASE="${HALVANE_BENCH_DIR:-/var/tmp/halvane-bench}"
TOOLS="${HALVANE_BENCH_TOOLS:-halvane restic borg rsync}"
BORG_ENCRYPTION="${HALVANE_BENCH_BORG_ENCRYPTION:-none}"
RESULTS="${HALVANE_BENCH_RESULTS:-$BASE/results-$(date -u +%Y%m%dT%H%M%SZ).md}"
if [[ "${HALVANE_BENCH_SKIP_CLIENT:-0}" == 1 ]]; then
    TOOLS="$(tr ' ' '\n' <<<"$TOOLS" | grep -vx halvane | tr '\n' ' ' || true)"
fi

TIME_FILE=""
FAILED=0

die() { echo "local_compare: $*" >&2; exit 1; }

# measure PHASE TOOL FUNCTION ARGS...: runs FUNCTION (which calls `timed` once) with a cold page cache and
# appends "phase tool wall_seconds peak_rss_kib exit_status written_bytes" to the timings.
measure() {
    local phase="$1" tool="$2"
    shift 2
    local log="$LOGS/$phase-$tool.log"
    TIME_FILE="$LOGS/$phase-$tool.time"
    export IO_FILE="$LOGS/$phase-$tool.io"
    rm -f "$TIME_FILE" "$IO_FILE"
    drop_caches
    local status=0
    "$@" >"$log" 2>&1 || status=$?
    TIME_FILE=""
    local written="-"
    [[ ! -s "$IO_FILE" ]] || written="$(awk '$1 == "write_bytes:" { print $2 }' "$IO_FILE")"
    unset IO_FILE
    local wall rss
    if [[ -s "$LOGS/$phase-$tool.time" ]]; then
        wall="$(awk -F': ' '/Elapsed \(wall clock\)/ {
                    n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.2f", s }' \
                "$LOGS/$phase-$tool.time")"
        rss="$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$LOGS/$phase-$tool.time")"
    else
        wall="-"
        rss="-"
        [[ $status != 0 ]] || status=127
    fi
    # borg's status 1 means warnings only (a file changed while it was read, for instance).
    if [[ $status != 0 && ! ($tool == borg && $status == 1) ]]; then
        FAILED=1
        echo "   $tool failed with status $status; last lines of $log:" >&2
        tail -n 15 "$log" | sed 's/^/     /' >&2
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$phase" "$tool" "$wall" "$rss" "$status" "$written" >>"$TIMINGS"
    printf '   %-10s %-8s %8s s %8s KiB peak %12s bytes written%s\n' "$phase" "$tool" "$wall" "$rss" "$written" \
        "$([[ $status == 0 ]] || echo "  (exit status $status)")"
}

# check NAME FOLDER: compares FOLDER with the source by type, path, size, whole-second mtime and SHA-256.
check() {
    local name="$1" folder="$2" result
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
            result="NO ($(grep -c '^[<>]' "$LOGS/diff-$file.txt") differing lines, logs/diff-$file.txt)"
        fi
    fi
    [[ $result == yes ]] || FAILED=1
    printf '%s\t%s\n' "$name" "$result" >>"$CHECKS"
    echo "   $name equals the source: $result"
}

# ---------------------------------------------------------------------------------------------------------------
# Preparation

[[ -f "$GENERATOR" ]] || die "the generator $GENERATOR is missing"
awk -v s="$SCALE" 'BEGIN { exit !(s + 0 > 0) }' || die "HALVANE_BENCH_SCALE must be a number above 0"
[[ -n "${TOOLS// /}" ]] || die "no tools selected"
for tool in $TOOLS; do
    [[ " halvane restic borg rsync " == *" $tool "* ]] || die "unknown tool \"$tool\" in HALVANE_BENCH_TOOLS"
done

missing_packages=()
command -v python3 >/dev/null || missing_packages+=(python3)
[[ -x /usr/bin/time ]] || missing_packages+=(time)
! uses restic || command -v restic >/dev/null || missing_packages+=(restic)
! uses borg || command -v borg >/dev/null || missing_packages+=(borgbackup)
! uses rsync || command -v rsync >/dev/null || missing_packages+=(rsync)
if ((${#missing_packages[@]})); then
    [[ $EUID == 0 ]] || die "missing ${missing_packages[*]}; install them or run as root"
    note "installing ${missing_packages[*]}"
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing_packages[@]}"
fi

if uses halvane; then
    if [[ -z "${HALVANE_CLI:-}" ]]; then
        for candidate in "$REPO_ROOT"/{build-bench,build}/src/{,cli/}halvane-cli; do
            if [[ -x "$candidate" ]]; then
                HALVANE_CLI="$candidate"
                break
            fi
        done
    fi
    [[ -x "${HALVANE_CLI:-}" ]] ||
        die "halvane-cli not found; build it, set HALVANE_CLI, or set HALVANE_BENCH_SKIP_CLIENT=1"
    HALVANE_CLI="$(cd "$(dirname "$HALVANE_CLI")" && pwd)/$(basename "$HALVANE_CLI")"
fi

mkdir -p "$BASE" "$(dirname "$RESULTS")"
BASE="$(cd "$BASE" && pwd)"
RUN="$BASE/run"
DATA="$RUN/data"
LOGS="$RUN/logs"
HV_TARGET="$RUN/halvane-target"
RESTIC_REPO="$RUN/restic-repo"
BORG_REPO="$RUN/borg-repo"
RSYNC_MIRROR="$RUN/rsync-mirror"
TIMINGS="$RUN/timings.tsv"
CHECKS="$RUN/checks.tsv"
# Only a folder this script made is ever removed wholesale.
if [[ -e "$RUN" ]]; then
    [[ -f "$RUN/.halvane-bench-run" ]] || die "$RUN exists and was not made by this script; remove it yourself"
    rm -rf "$RUN"
fi
mkdir -p "$RUN" "$LOGS"
touch "$RUN/.halvane-bench-run"

# Data, halvane's mirror and blob store, restic, borg, the rsync mirror and one restore at a time.
require_space "$(awk -v s="$SCALE" 'BEGIN { printf "%d", s * 2 * 1024 * 1024 * 8 }')"

choose_cache_drop

# A private configuration and session lock, so the benchmark neither reads nor waits for a user's client.
export APPDATA="$RUN/appdata"
export XDG_RUNTIME_DIR="$RUN/runtime"
export RESTIC_CACHE_DIR="$RUN/restic-cache"
export BORG_BASE_DIR="$RUN/borg-home"
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
# Throw-away repositories: a fresh random password per run unless the caller gives one.
export RESTIC_PASSWORD="${RESTIC_PASSWORD:-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')}"
export BORG_PASSPHRASE="${BORG_PASSPHRASE:-$RESTIC_PASSWORD}"
mkdir -p "$APPDATA"
mkdir -m 700 "$XDG_RUNTIME_DIR"

LOAD_START="$(cut -d ' ' -f 1-3 /proc/loadavg)"
note "generating the data set (scale $SCALE, seed $SEED) in $DATA"
start=$SECONDS
python3 "$GENERATOR" generate "$DATA" --scale "$SCALE" --seed "$SEED"
python3 "$GENERATOR" stats "$DATA" >"$RUN/stats-initial.txt"
echo "   $(tr '\n' ' ' <"$RUN/stats-initial.txt")($((SECONDS - start)) s)"

! uses restic || restic_init >"$LOGS/init-restic.log" 2>&1 || die "restic init failed; see $LOGS/init-restic.log"
! uses borg || borg_init >"$LOGS/init-borg.log" 2>&1 || die "borg init failed; see $LOGS/init-borg.log"
! uses rsync || mkdir -p "$RSYNC_MIRROR"
if uses halvane; then
    mkdir -p "$HV_TARGET"
    hv_create_set "$DATA" "$HV_TARGET" >"$LOGS/init-halvane.log" 2>&1 ||
        die "creating the halvane set failed; see $LOGS/init-halvane.log"
fi

# ---------------------------------------------------------------------------------------------------------------
# Phases

backup_phase() {  # phase name, borg archive name
    note "$1"
    for tool in $TOOLS; do
        case "$tool" in
            halvane) measure "$1" halvane hv_backup ;;
            restic) measure "$1" restic restic_backup ;;
            borg) measure "$1" borg borg_backup "$2" ;;
            rsync) measure "$1" rsync rsync_backup ;;
            *) die "unknown tool $tool" ;;
        esac
    done
}

backup_phase initial initial
backup_phase unchanged unchanged
note "changing ~1 % of the data set"
python3 "$GENERATOR" change "$DATA" --seed "$SEED" | sed 's/^/   /'
python3 "$GENERATOR" stats "$DATA" >"$RUN/stats-changed.txt"
backup_phase changed changed

note "verify"
HV_POINT=""
if uses halvane; then
    HV_POINT="$(hv_newest_point 2>"$LOGS/points-halvane.log" || true)"
    if [[ -z "$HV_POINT" ]]; then
        echo "   no halvane point found; see $LOGS/points-halvane.log" >&2
        FAILED=1
        printf 'verify\thalvane\t-\t-\tno point\n' >>"$TIMINGS"
    else
        echo "   newest halvane point: $HV_POINT"
        measure verify halvane hv_verify "$HV_POINT"
    fi
fi
! uses restic || measure verify restic restic_verify
! uses borg || measure verify borg borg_verify

note "source digest"
SOURCE_DIGEST="$LOGS/digest-source.txt"
python3 "$GENERATOR" digest "$DATA" >"$SOURCE_DIGEST"

note "full restore"
for tool in $TOOLS; do
    dest="$RUN/restore-$tool"
    case "$tool" in
        halvane) [[ -z "$HV_POINT" ]] || measure restore halvane hv_restore "$HV_POINT" "$dest" ;;
        restic) measure restore restic restic_restore "$dest" ;;
        borg) measure restore borg borg_restore changed "$dest" ;;
        rsync) continue ;;
    esac
    check "$tool restore" "$dest"
    [[ "${HALVANE_BENCH_KEEP:-0}" == 1 ]] || rm -rf "$dest"
done
note "mirrors"
! uses halvane || check "halvane mirror" "$(hv_mirror)"
! uses rsync || check "rsync mirror" "$RSYNC_MIRROR"

# ---------------------------------------------------------------------------------------------------------------
# Report

tool_version() {
    case "$1" in
        halvane) "$HALVANE_CLI" --version 2>/dev/null | head -n 1 || echo "halvane-cli (version unknown)" ;;
        restic) restic version | head -n 1 ;;
        borg) borg --version ;;
        rsync) rsync --version | head -n 1 | tr -s " " ;;
    esac
}

{
    echo "# Local backup comparison"
    echo
    echo "- Date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
    echo "- Tree: $(git -C "$REPO_ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
    echo "- Machine: $(nproc) CPUs, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)," \
        "$(awk '/MemTotal/ { printf "%.1f GiB RAM", $2 / 1048576 }' /proc/meminfo), $(uname -sr)"
    echo "- File system: $(df -PT "$BASE" | awk 'NR == 2 { print $2 " on " $1 }') ($BASE)"
    echo "- Page cache: $CACHE_NOTE"
    echo "- Load average (1, 5, 15 min): $LOAD_START at the start, $(cut -d ' ' -f 1-3 /proc/loadavg) at the end" \
        "(other work on the machine makes the times noisy)"
    echo "- Data set: scale $SCALE, seed $SEED; initial: $(tr '\n' ' ' <"$RUN/stats-initial.txt")"
    echo "  after the change step: $(tr '\n' ' ' <"$RUN/stats-changed.txt")"
    echo "- borg encryption: $BORG_ENCRYPTION; restic encrypts always"
    for tool in $TOOLS; do echo "- $tool: $(tool_version "$tool")"; done
    echo
    echo "Ratios are halvane's wall time divided by the other tool's in the same phase." \
        "Targets are ratios to restic; peak RSS must stay below 200 MiB in every phase."
    echo
    awk -F'\t' -v have_halvane="$(uses halvane && echo 1 || echo 0)" '
        BEGIN {
            split("initial unchanged changed verify restore", order, " ")
            label["initial"] = "initial backup"; label["unchanged"] = "unchanged run"
            label["changed"] = "after ~1 % change"; label["verify"] = "verify newest point"
            label["restore"] = "full restore"
            target["initial"] = 1.0; target["unchanged"] = 3.0; target["changed"] = 3.0
            target["verify"] = 0.5; target["restore"] = 1.0
            tools = "halvane restic borg rsync"
        }
        { wall[$1, $2] = $3; rss[$1, $2] = $4; status[$1, $2] = $5; written[$1, $2] = $6; seen[$1, $2] = 1 }
        function ok(v) { return v != "-" && v != "" }
        function ratio(p, other) {
            if (!ok(wall[p, "halvane"]) || status[p, "halvane"] != 0 || !ok(wall[p, other]) || status[p, other] != 0)
                return ""
            if (wall[p, other] + 0 == 0) return "n/a"
            return sprintf("%.2f", wall[p, "halvane"] / wall[p, other])
        }
        END {
            printf "| %-19s | %-7s | %9s | %12s | %11s | %8s | %8s | %8s | %-15s | %-17s |\n", "Phase", "Tool",
                "Wall s", "Peak RSS MiB", "Written MiB", "x restic", "x borg", "x rsync", "Target x restic", "Met"
            printf "|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "---------------------", "---------", "----------:",
                "-------------:", "------------:", "---------:", "---------:", "---------:", "-----------------",
                "-------------------"
            n = split(tools, tool, " ")
            for (i = 1; i <= 5; i++) {
                p = order[i]
                for (j = 1; j <= n; j++) {
                    t = tool[j]
                    if (!seen[p, t]) continue
                    w = wall[p, t]
                    if (status[p, t] != 0 && !(t == "borg" && status[p, t] == 1)) w = "failed (" status[p, t] ")"
                    m = ok(rss[p, t]) ? sprintf("%.1f", rss[p, t] / 1024) : "-"
                    wr = ok(written[p, t]) ? sprintf("%.1f", written[p, t] / 1048576) : "-"
                    rr = rb = rs = tg = met = ""
                    if (t == "halvane") {
                        rr = ratio(p, "restic"); rb = ratio(p, "borg"); rs = ratio(p, "rsync")
                        tg = sprintf("<= %.1f", target[p])
                        if (rr != "" && rr != "n/a") met = (rr + 0 <= target[p]) ? "time yes" : "time NO"
                        else met = "time ?"
                        if (ok(rss[p, t])) met = met ", " ((rss[p, t] / 1024 < 200) ? "RSS yes" : "RSS NO")
                    }
                    printf "| %-19s | %-7s | %9s | %12s | %11s | %8s | %8s | %8s | %-15s | %-17s |\n",
                        label[p], t, w, m, wr, rr, rb, rs, tg, met
                }
            }
        }' "$TIMINGS"
    if uses halvane; then
        awk -F'\t' -v total="$(awk '$1 == "bytes" { print $2 }' "$RUN/stats-initial.txt")" '
            $1 == "unchanged" && $2 == "halvane" && $6 != "-" && total > 0 {
                share = 100 * $6 / total
                printf "\nhalvane'"'"'s unchanged run wrote %.1f MiB, %.2f %% of the data set (target < 1 %%: %s).\n",
                    $6 / 1048576, share, share < 1 ? "yes" : "NO"
            }' "$TIMINGS"
    fi
    echo
    echo "Correctness (type, path, size, mtime and SHA-256 of every file; every folder):"
    echo
    while IFS=$'\t' read -r name result; do echo "- $name equals the source: $result"; done <"$CHECKS"
    echo
    echo "Storage used after the three backup runs (MiB):"
    echo
    echo "- source: $(size_of "$DATA")"
    ! uses halvane || echo "- halvane (mirror + blobs + history): $(size_of "$HV_TARGET")"
    ! uses restic || echo "- restic: $(size_of "$RESTIC_REPO")"
    ! uses borg || echo "- borg: $(size_of "$BORG_REPO")"
    ! uses rsync || echo "- rsync mirror: $(size_of "$RSYNC_MIRROR")"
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
