# The project's two builds, shared by scripts/test.sh and scripts/fuzz.sh.
#   build           plain (the system compiler): everything, benchmarks included
#   build-sanitize  clang with AddressSanitizer + UBSan: the tests and the
#                   libFuzzer targets on one instrumented library; no benchmarks
# Sourced, not run.

jobs=$(nproc)

# Ninja for a new build directory; an existing one keeps the generator it has.
kavo_configure() {
  local dir=$1; shift
  local generator=(-G Ninja)
  [ -f "$dir/CMakeCache.txt" ] && generator=()
  cmake "${generator[@]}" -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_WERROR=ON "$@" >/dev/null
}

# Line tables are all the debug information a test's backtrace and a
# sanitizer's report use; the full information would be a quarter of the
# compile time.
configure_plain() {
  kavo_configure build -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
}

configure_sanitize() {
  kavo_configure build-sanitize -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
    -DKAVO_SANITIZE=ON -DKAVO_FUZZ=ON -DKAVO_BUILD_BENCHMARKS=OFF
}

# What the sanitizers do when they find something: stop the process at once.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

build_plain() {
  configure_plain
  cmake --build build -j "$jobs"
}

build_sanitize() {
  configure_sanitize
  cmake --build build-sanitize -j "$jobs" "$@"
}
