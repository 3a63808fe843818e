# Sourced by the scripts that run programs of ours: build_programs TARGET... configures build/
# (keeping whatever settings it already has) and builds exactly the named targets, so every
# script builds what it runs, on a fresh clone too.
build_programs() {
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j "$(nproc)" --target "$@" >/dev/null
}
