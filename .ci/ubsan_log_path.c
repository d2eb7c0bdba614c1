/* Preloaded after the sanitizer runtimes by .ci/sanitize: points the reports of the
 * UndefinedBehaviorSanitizer runtime at the path in UBSAN_LOG_PATH.  With AddressSanitizer
 * in the process that runtime ignores the log_path of UBSAN_OPTIONS and writes to stderr,
 * where a report from a child process would go unseen. */
#include <dlfcn.h>
#include <stdlib.h>

__attribute__((constructor)) static void set_ubsan_log_path(void) {
    const char *path = getenv("UBSAN_LOG_PATH");
    void *ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!path || !ubsan) return;
    void (*set_report_path)(const char *) = (void (*)(const char *))dlsym(ubsan, "__sanitizer_set_report_path");
    if (set_report_path) set_report_path(path);
}
