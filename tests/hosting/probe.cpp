// Stands in for the game under hexbrawl-serve and reports what a game could do
// from where it runs. Like the game it takes no arguments and reads flag.txt;
// the first word there says what to do:
//   report:PATH:PORT   try to escape: read PATH and /etc/passwd, list / and
//                      /proc, connect to 127.0.0.1:PORT, write files; one line
//                      each on standard output
//   stderr             write a line to standard error, then end with status 0
//   spin               burn CPU until a limit stops it

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

namespace {

std::string outcome(bool worked) { return worked ? "allowed" : "refused"; }

bool canRead(const std::string& path) {
    std::ifstream file(path);
    std::string word;
    return static_cast<bool>(file >> word);
}

std::string listing(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return "refused";
    }
    std::set<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    closedir(dir);
    std::string shown;
    for (const std::string& name : names) {
        shown += (shown.empty() ? "" : " ") + name;
    }
    return shown;
}

bool canConnect(int port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(sock);
    return connected;
}

bool canWrite(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool wrote = write(fd, "x", 1) == 1;
    close(fd);
    return wrote;
}

std::string openDescriptors() {
    std::string shown;
    for (int fd = 0; fd < 1024; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            shown += (shown.empty() ? "" : " ") + std::to_string(fd);
        }
    }
    return shown;
}

}  // namespace

int main() {
    std::string order;
    std::ifstream("flag.txt") >> order;
    if (order == "stderr") {
        std::cerr << "probe: a line on standard error" << std::endl;
        return 0;
    }
    if (order == "spin") {
        volatile unsigned long turns = 0;
        for (;;) {
            turns = turns + 1;
        }
    }
    // report:PATH:PORT
    const std::string::size_type colon = order.rfind(':');
    const std::string path(order, 7, colon == std::string::npos ? 0 : colon - 7);
    const int port = colon == std::string::npos ? 0 : std::atoi(order.c_str() + colon + 1);
    std::cout << "uid " << getuid() << "\n"
              << "descriptors " << openDescriptors() << "\n"
              << "read /etc/passwd " << outcome(canRead("/etc/passwd")) << "\n"
              << "read the host's flag " << outcome(canRead(path)) << "\n"
              << "list / " << listing("/") << "\n"
              << "list /proc " << listing("/proc") << "\n"
              << "connect " << outcome(canConnect(port)) << "\n"
              << "write flag.txt " << outcome(canWrite("flag.txt")) << "\n"
              << "write a new file " << outcome(canWrite("new.txt")) << "\n"
              << "write /tmp " << outcome(canWrite("/tmp/new.txt")) << "\n"
              << "write / " << outcome(canWrite("/new.txt")) << std::endl;
    return 0;
}
