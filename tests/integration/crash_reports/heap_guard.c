/* Preloaded into the updater by a test: any use of the heap while a thread runs
   on its alternate signal stack (that is, inside the crash path) ends the
   process with exit code 99, so the test sees that the crash path never
   allocates. The crash path must work when a crash damaged the heap. */
#define _GNU_SOURCE
#include <signal.h>
#include <stddef.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void __libc_free(void* block);

static int on_signal_stack(void) {
    stack_t stack;
    return sigaltstack(NULL, &stack) == 0 && (stack.ss_flags & SS_ONSTACK) != 0;
}

static void refuse(void) {
    static const char message[] = "heap_guard: the heap was used on the signal stack\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    _exit(99);
}

void* malloc(size_t size) {
    if (on_signal_stack())
        refuse();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    if (on_signal_stack())
        refuse();
    return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
    if (on_signal_stack())
        refuse();
    return __libc_realloc(block, size);
}

void free(void* block) {
    if (block != NULL && on_signal_stack())
        refuse();
    __libc_free(block);
}
