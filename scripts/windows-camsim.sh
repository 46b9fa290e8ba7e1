# Sourced by the Windows stages (scripts/windows-check.sh, scripts/windows-package-check.sh).
# start_camsim PID_VAR PTY_VAR LINUX_BUILD SAVE_DIR: starts a strict type-M camera (id 1) of the
# Linux build's kestrune-camsim on a new pseudo-terminal, keeping what it receives in SAVE_DIR;
# its pid goes into PID_VAR at once (for the caller's cleanup), its device into PTY_VAR. Fails
# when no pseudo-terminal is given within 10 s.
start_camsim() {
    local pid_var=$1 pty_var=$2 build=$3 dir=$4 pty=
    "$build/camsim/kestrune-camsim" --pty --strict --camera id=1,type=M,hw=1,lens=0x10 \
        --save-dir "$dir" >"$dir/camsim.out" &
    printf -v "$pid_var" '%s' "$!"
    for _ in $(seq 100); do
        read -r _ pty <"$dir/camsim.out" || true
        [[ -n $pty ]] && break
        sleep 0.1
    done
    printf -v "$pty_var" '%s' "$pty"
    [[ -n $pty ]] || { echo "kestrune-camsim gave no pseudo-terminal" >&2; return 1; }
}
