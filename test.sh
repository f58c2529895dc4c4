#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer presets and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps

werror=()
if [ "${CI:-}" = "true" ]; then werror=(-DQUORL_WERROR=ON); fi

# The optimised build (server, benchmarks, tools) must build without warnings too.
cmake --preset release "${werror[@]}" >/dev/null
cmake --build --preset release

# Clang's thread-safety analysis over the libraries and the server (errors fail).
cmake --preset lint >/dev/null
cmake --build --preset lint

# Threaded library tests under ThreadSanitizer.
cmake --preset tsan "${werror[@]}" >/dev/null
cmake --build --preset tsan
ctest --preset tsan

# Bounded fuzzing runs of the libFuzzer harnesses.
if [ -x scripts/fuzz-run ]; then scripts/fuzz-run; fi

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer; its summary ends the output.
cmake --preset asan "${werror[@]}" >/dev/null
cmake --build --preset asan
ctest --preset asan
