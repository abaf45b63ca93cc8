# Sourced before ctest runs the sanitized builds: the sanitizers' options and the project's
# suppression files (each entry there says why), for the tests and every program they start.
sanitizer_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:suppressions=$sanitizer_root/cmake/asan.supp
export LSAN_OPTIONS=suppressions=$sanitizer_root/cmake/lsan.supp
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$sanitizer_root/cmake/tsan.supp
