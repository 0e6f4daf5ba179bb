#!/bin/sh
# The full run: builds every target and runs the same suite on each (the host
# build, the musl builds of every architecture, those of other processors
# under qemu-user, the static flockgate-etcd of every architecture with its
# quick suite, a sanitizer build and a clang build with the fuzz target),
# then the demonstration, the static checks, the release artefacts and their
# checks, and a short run of the benchmark. The static checks and the
# reproducibility check's second build run from the start, on idle time.
# Ends with one summary.
set -eu
cd "$(dirname "$0")/.."

. tools/logged.sh

# Minutes since a `date +%s`, to a tenth.
minutes_since() {
    awk -v from="$1" -v now="$(date +%s)" 'BEGIN { printf "%.1f min", (now - from) / 60 }'
}

run_began=$(date +%s)
sh tools/install-deps.sh
installed="installing what the run needs: $(minutes_since "$run_began")"

# Two checks build nothing that the others need and mostly compute: the
# linters, and the reproducibility check's second release build (of HEAD, in
# a clone elsewhere). They start now, in the background, on the processors'
# idle time only (SCHED_IDLE, idle I/O), of which the other steps leave
# plenty: the emulated suites and the cases that run alone wait more than
# they compute. Their steps wait for them; both are done before the
# benchmark measures.
mkdir -p build-logs
second_release=$(mktemp -d)
idle="chrt --idle 0 ionice -c 3"
$idle true 2>/dev/null || idle="nice -n 19" # where the scheduler refuses
# early LOG COMMAND...: starts COMMAND so, its output into LOG, in a process
# group of its own (a run cut short ends its compilers too); $! is its ID.
early() {
    early_log=$1
    shift
    # shellcheck disable=SC2086 # the command and its arguments
    setsid -w $idle "$@" >"$early_log" 2>&1 &
}
# finished ID LOG: waits for it; shows its log, and fails as it failed.
finished() {
    finished_status=0
    wait "$1" || finished_status=$?
    cat "$2"
    return "$finished_status"
}
# The run's end, however it comes, ends them. sh runs the EXIT trap only
# on an exit, not when a signal ends it: `timeout`, a cancelled CI job and
# Ctrl-C signal the whole process group, which ends the step in the
# foreground, and the run then exits. (A signal to this shell alone waits
# for that step: a shell takes its traps between commands.)
lint_pid="" second_release_pid=""
# shellcheck disable=SC2317 # called by the trap
end_early() {
    for end_early_pid in $lint_pid $second_release_pid; do
        kill -- "-$end_early_pid" 2>/dev/null || true
    done
    rm -rf "$second_release"
}
trap end_early EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
early build-logs/lint.log sh tools/lint.sh
lint_pid=$!
early build-logs/second-release.log sh tools/check-reproducible.sh build "$second_release"
second_release_pid=$!

# The reproducibility check's step: the second build, then the bytes.
reproducible() {
    finished "$second_release_pid" build-logs/second-release.log &&
        sh tools/check-reproducible.sh compare "$second_release"
}

# The host build, every musl target of cmake/targets.txt, the static
# flockgate-etcd of every target with its quick suite (etcd-<arch>), the
# sanitizer build and the clang build with the fuzz target; a preset and a
# build tree each.
arches=$(sh tools/targets.sh arch | tr '\n' ' ')
suites="host $arches$(for arch in $arches; do printf 'etcd-%s ' "$arch"; done)sanitize fuzz"
reports=""

# step TITLE WHAT-IT-CHECKED COMMAND...: runs one check of the full run and
# notes it in step_summary, with the time it took, and in step_failed when
# it failed: the two variables that the summary reads.
step_summary=""
step_failed=""
step() {
    step_title=$1 step_checked=$2
    shift 2
    echo "=== $step_title ==="
    step_began=$(date +%s)
    if "$@"; then
        step_summary="$step_summary
$step_title: passed ($step_checked), $(minutes_since "$step_began")"
    else
        step_failed="$step_failed $step_title"
        step_summary="$step_summary
$step_title: FAILED, $(minutes_since "$step_began")"
    fi
}

# The flockgate-etcd suites of other processors (etcd-<arch>, qemu-user):
# there a participant takes 0.7 s of a processor to start, so these run no
# more than two cases at once per processor (8 at most, as the others). At
# 8 on two processors the participants with a few seconds' timeout failed
# before they arrived; at 4 every case passed, and the suite's processors
# were busy 75 % of the time, against 47 % at 2.
emulated_jobs=$(($(nproc) * 2))
[ "$emulated_jobs" -le 8 ] || emulated_jobs=8
emulated_etcd=$(sh tools/targets.sh arch emulator | awk '$2 != "-" { printf "etcd-%s ", $1 }')

# The workflow's three steps, the suite with fewer cases at once.
emulated_workflow() {
    cmake --preset "$1" && cmake --build --preset "$1" &&
        ctest --preset "$1" --parallel "$emulated_jobs"
}

# A build's workflow: configure, build, and the whole suite.
suite() {
    case " $emulated_etcd" in
    *" $1 "*) logged "build-logs/$1.log" emulated_workflow "$1" || return 1 ;;
    *) logged "build-logs/$1.log" cmake --workflow --preset "$1" || return 1 ;;
    esac
    grep -E 'tests passed|tests failed' "build-logs/$1.log" | tail -n 1
}

# The README's first command.
demo() {
    logged build-logs/demo.log cmake --workflow --preset demo || return 1
    grep -E '^(  [a-z]+: |\$ |the barrier)' build-logs/demo.log || true
}

release() {
    logged build-logs/release.log cmake --workflow --preset release || return 1
    cat dist/SHA256SUMS
}

# Its figures never fail the run; only a benchmark that cannot run does.
short_benchmark() {
    logged build-logs/bench.log sh bench/run.sh --short || return 1
    sed -n '/^| Subject/,/^$/p; /^## Against the targets/,$p' build-bench/short/benchmarks.md
}

# The compatibility cases of the host build meet the previous release's own
# binary where this clone can build it; they are skipped, saying why, where
# it cannot.
if FLOCKGATE_ETCD_PREVIOUS_BIN=$(sh tools/previous-release.sh); then
    export FLOCKGATE_ETCD_PREVIOUS_BIN
fi

for preset in $suites; do
    step "$preset" "configure, build, every test case" suite "$preset"
    reports="$reports $preset=build-$preset/junit.xml"
done
step demo "an episode of three participants" demo
step lint "clang-format, clang-tidy, cppcheck, shellcheck, flake8, presets; begun at the start" \
    finished "$lint_pid" build-logs/lint.log
step release "a .deb and a tarball per architecture, SHA256SUMS" release
step package "install, manual page, lintian, SHA256SUMS, every artefact unpacked and run" \
    sh tools/check-package.sh
step reproducible "a second release build of HEAD elsewhere, begun at the start, gives the same bytes" \
    reproducible
step benchmark "short mode; figures in build-bench/short/benchmarks.md" short_benchmark

echo "=== summary ===
$installed$step_summary
the whole run: $(minutes_since "$run_began")"
failed=$step_failed
# shellcheck disable=SC2086 # one argument per build
python3 tools/junit-summary.py $reports || failed="$failed tests"
[ -z "$failed" ] || { echo "failed:$failed"; exit 1; }
