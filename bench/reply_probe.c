/* Preloaded into a program under measurement: notes the moment the first IPC
 * reply goes back to a page. It wraps WebKit's two reply functions, calls the
 * real ones, and writes CLOCK_MONOTONIC in nanoseconds (one decimal line) to
 * the file descriptor named by ZELKA_REPLY_PROBE_FD. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;

static atomic_int noted;

static void note(void) {
  if (atomic_exchange(&noted, 1)) return;
  const char* fd_text = getenv("ZELKA_REPLY_PROBE_FD");
  if (fd_text == NULL) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[64];
  const int n = snprintf(line, sizeof line, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  if (n > 0) (void)!write(atoi(fd_text), line, (size_t)n);
}

void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
  static void (*real)(WebKitScriptMessageReply*, JSCValue*);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value");
  real(reply, value);
  note();
}

void webkit_script_message_reply_return_error_message(WebKitScriptMessageReply* reply, const char* message) {
  static void (*real)(WebKitScriptMessageReply*, const char*);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "webkit_script_message_reply_return_error_message");
  real(reply, message);
  note();
}
