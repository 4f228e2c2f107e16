// A test preload for the viewer's port search: every bind() of an IPv4 or
// IPv6 socket fails with EADDRINUSE, as if every port were taken. Other
// sockets (local ones) bind as usual.
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

extern "C" int bind(int fd, const struct sockaddr* addr, socklen_t len) {
    if (addr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6)) {
        errno = EADDRINUSE;
        return -1;
    }
    using Bind = int (*)(int, const struct sockaddr*, socklen_t);
    static const Bind real = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "bind"));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, addr, len);
}
