// Run under the preloaded sanitizer runtime with the sanitizer job's options,
// as the job runs the interpreter: starts threads that each touch the
// thread-local of a module loaded with dlopen (tls_threads MODULE), until one
// thread's block starts 16 bytes into a page. That thread stays alive and the
// program returns, so the leak check at exit scans the thread. Some runtimes
// read the bounds of such a block from the 16 bytes before it, the
// allocator's own header here, and crash in that check. Prints "found" and
// exits 0 when the check passed over such a thread; exits 2 when no block
// landed there.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace {

char* (*threadValue)();
std::atomic<int> outcome{0};  // 0: running, 1: elsewhere, 2: 16 bytes into a page

void* touch(void*) {
    const auto at = reinterpret_cast<std::uintptr_t>(threadValue());
    if (at % 4096 != 16) {
        outcome.store(1);
        return nullptr;
    }
    outcome.store(2);
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    void* module = argc == 2 ? dlopen(argv[1], RTLD_NOW) : nullptr;
    if (!module) return std::fprintf(stderr, "tls_threads: %s\n", argc == 2 ? dlerror() : "usage"), 1;
    threadValue = reinterpret_cast<char* (*)()>(dlsym(module, "threadValue"));
    for (int tries = 0; tries < 10000; ++tries) {
        outcome.store(0);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, touch, nullptr) != 0) return 1;
        while (outcome.load() == 0) sched_yield();
        if (outcome.load() == 2) {
            std::puts("found");
            return 0;
        }
        pthread_join(thread, nullptr);
    }
    return 2;
}
