// The least a server can do to serve the game: accept, fork, put the
// connection on the child's standard streams and exec. The benchmark
// measures hexbrawl-serve beside it, once with the game itself as the
// command and once with bubblewrap around it.
//
//   floor-server PORT COMMAND [ARGUMENT ...]
//
// It listens on 127.0.0.1:PORT, runs COMMAND in its own working directory
// for every connection, and never waits for a child (the kernel reaps them).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: floor-server PORT COMMAND [ARGUMENT ...]\n", stderr);
        return 2;
    }
    signal(SIGCHLD, SIG_IGN);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[1])));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        listen(listener, 4096) != 0) {
        std::perror("floor-server");
        return 1;
    }
    for (;;) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                continue;
            }
            std::perror("floor-server");
            return 1;
        }
        if (fork() == 0) {
            dup2(connection, 0);
            dup2(connection, 1);
            dup2(connection, 2);
            signal(SIGCHLD, SIG_DFL);
            execvp(argv[2], argv + 2);
            _exit(127);
        }
        close(connection);
    }
}
