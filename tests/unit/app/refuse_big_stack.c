// Loaded into the program by LD_PRELOAD: a thread asked for with an 8 MiB stack cannot be
// started, as when the system has no room left for it. Every other thread starts as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    size_t size = 0;
    if (attr && pthread_attr_getstacksize(attr, &size) == 0 && size == 8u * 1024u * 1024u) return EAGAIN;
    typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static create_fn next;
    if (!next) next = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    return next(thread, attr, start, arg);
}
