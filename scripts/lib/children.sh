# Sourced by the shell jobs that start background children and stop them at the end.
# ours PID: whether PID is still this shell's child. The shell reaps a job that ends at
# once, and its pid may by now be someone else's: only ours is signalled.
ours() { [ "$(ps -o ppid= -p "$1" 2>/dev/null | tr -d ' ')" = "$$" ]; }
