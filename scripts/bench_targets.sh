# What scripts/bench builds, and how (sourced): scripts/test compiles the
# same list in the same configuration, so a change that breaks the
# benchmarks' build fails CI rather than the next person to run them.
#
#   bench_configure BUILD_DIR    configures BUILD_DIR at Release (-O3)
#   bench_build BUILD_DIR JOBS   builds the benchmark targets in it
#   bench_web_tools_build DIR    compiles the web road's load tool, canned
#                                daemon and trivial responder (beside the
#                                other benchmark programs, tests/daemon/
#                                bench_web_*) into DIR

bench_folders="util;avi;hcapi/zip;hcapi/core;hcapi/net;hcapi/fac;scene;daemon;daemon/messages;daemon/program;sim"
bench_targets="kestrund kestrund_rpc_bench zipgw-sim kestrund_device_bench hcapi_rpt_parse_bench"

bench_configure() {
  cmake -S "$(dirname "${BASH_SOURCE[0]}")/.." -B "$1" -DCMAKE_BUILD_TYPE=Release -DZW_FOLDERS="$bench_folders"
}

bench_build() {
  # shellcheck disable=SC2086 # one word per target
  cmake --build "$1" -j "$2" --target $bench_targets
}

bench_web_tools_build() {
  local src
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  g++ -std=c++20 -O2 -pthread -o "$1/load" "$src/tests/daemon/bench_web_load.cpp" &&
    g++ -std=c++20 -O2 -o "$1/daemon" "$src/tests/daemon/bench_web_daemon.cpp" &&
    gcc -O2 -o "$1/trivial" "$src/tests/daemon/bench_web_trivial.c" -lfcgi
}
