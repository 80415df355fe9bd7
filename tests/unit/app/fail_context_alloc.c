// Loaded into the program by LD_PRELOAD: the first memory request of a thread started with an
// 8 MiB stack (the application context's build) is refused, as when the system runs out of
// memory at that moment. Every other request and thread go on as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

void* __libc_malloc(size_t size);

static __thread int refuse_next;

void* malloc(size_t size) {
    if (refuse_next) {
        refuse_next = 0;
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

struct start {
    void* (*fn)(void*);
    void* arg;
};

static void* run(void* p) {
    struct start s = *(struct start*)p;
    free(p);
    refuse_next = 1;
    return s.fn(s.arg);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static create_fn next;
    if (!next) next = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    size_t size = 0;
    if (attr && pthread_attr_getstacksize(attr, &size) == 0 && size == 8u * 1024u * 1024u) {
        struct start* s = __libc_malloc(sizeof *s);
        if (!s) return EAGAIN;
        s->fn = fn;
        s->arg = arg;
        const int rc = next(thread, attr, run, s);
        if (rc != 0) free(s);
        return rc;
    }
    return next(thread, attr, fn, arg);
}
