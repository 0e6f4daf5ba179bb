# shellcheck shell=sh
# Sourced by the tools' scripts (. tools/logged.sh).
# logged LOG COMMAND...: runs COMMAND with its output into LOG; when it fails,
# shows the log and returns its status.
logged() {
    logged_file=$1
    shift
    "$@" >"$logged_file" 2>&1 || {
        logged_status=$?
        cat "$logged_file"
        return "$logged_status"
    }
}
