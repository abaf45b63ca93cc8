# Sourced before ctest runs the sanitized builds: the sanitizers' options and the project's
# suppression files (each entry there says why), for the tests and every program they start.
sanitizer_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# intercept_tls_get_addr=0: with every device loaded a process holds enough modules with
# thread-local storage that the leak check's record of dynamic TLS reads a bogus range and
# its tracer crashes at exit ("Tracer caught signal 11", "DTLS 7 at 0x12d6-..."), for
# example renderhost -u saving a JPEG; leaks are still checked, without dynamic TLS as roots.
export ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0:suppressions=$sanitizer_root/cmake/asan.supp
export LSAN_OPTIONS=suppressions=$sanitizer_root/cmake/lsan.supp
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$sanitizer_root/cmake/tsan.supp
