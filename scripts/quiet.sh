# Sourced by the build and test runners: runs a long command with its whole
# output in a log file and shows one line for it instead, with progress.
#
#   quiet_run LABEL LOG PROGRESS CMD...
# Runs CMD with stdout and stderr appended to LOG.  While it runs, PROGRESS
# (a function given the log file and printing a short text such as "412/893")
# is shown after LABEL: on a terminal one line rewritten every second, else a
# line every 30 seconds so a CI log stays short.  Returns CMD's status;
# QUIET_SECONDS holds its duration.  The caller prints the closing line
# (quiet_done).

quiet_tty=0
[[ -t 1 ]] && quiet_tty=1

quiet_run() {
  local label=$1 log=$2 progress=$3
  shift 3
  local start=$SECONDS last=$SECONDS pid status
  "$@" >>"$log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    kill -0 "$pid" 2>/dev/null || break
    if ((quiet_tty)); then
      printf '\r\033[K%-12s %s  %ds' "$label" "$("$progress" "$log")" $((SECONDS - start))
    elif ((SECONDS - last >= 30)); then
      last=$SECONDS
      printf '%-12s %s  %ds\n' "$label" "$("$progress" "$log")" $((SECONDS - start))
    fi
  done
  status=0
  wait "$pid" || status=$?
  ((quiet_tty)) && printf '\r\033[K'
  QUIET_SECONDS=$((SECONDS - start))
  return $status
}

# quiet_done LABEL STATUS-WORD DETAIL: the closing line of a step.
quiet_done() {
  printf '%-12s %-6s %4ds  %s\n' "$1" "$2" "$QUIET_SECONDS" "$3"
}

# Progress views of the usual logs.
# A build: the last "[ 45%]" of make's output.
progress_build() {
  local pct
  pct=$(grep -o '^\[ *[0-9]*%\]' "$1" 2>/dev/null | tail -n 1 | tr -d '[] ' || true)
  printf 'building %s' "${pct:-...}"
}

# ctest: tests done out of the total ("  12/893 Test  #4: ...").
progress_ctest() {
  local done
  done=$(grep -Eo '^ *[0-9]+/[0-9]+ Test' "$1" 2>/dev/null | tail -n 1 | awk '{print $1}' || true)
  if [[ -n $done ]]; then
    printf 'tests %s' "$done"
  else
    progress_build "$1"
  fi
}

# No progress to show beyond the time.
progress_none() { printf '...'; }

# The failing part of a ctest log: every failed test's status line and the
# output ctest printed after it (--output-on-failure), then ctest's list.
ctest_failures() {
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#/ { show = ($0 ~ /\*\*\*/ && $0 !~ /Skipped/) }
    /^The following tests (FAILED|did not run)/ { show = 1 }
    /^ +Start +[0-9]+: / { next }
    show { gsub(/ \.\.\.\.+/, " ..."); print }
  ' "$1" | head -n 400
}
