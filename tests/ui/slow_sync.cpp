// Preloaded into the program by a UI test: every fdatasync takes 1.5 s longer, so finishing a
// take's files takes seconds, as with a long take on a slow disk.
#include <dlfcn.h>
#include <unistd.h>

extern "C" int fdatasync(int fd) {
    using Fn = int (*)(int);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fdatasync"));
    ::usleep(1500 * 1000);
    return real ? real(fd) : 0;
}
