/*
 * Implements the helpers declared in sharing_support.h, mostly by reading /proc and making
 * sockets. listening_count reads /proc/net/unix whole and keeps a row only when bound_at matches
 * its path column, using own_socket_inodes for rows that show a bare file name. parse_log splits
 * log text into LogLine values, which from, find_line, count_lines, messages and summarize then
 * filter or format. warm_background_closer compares open_pipe_count before and after a failing
 * attach. Its static flag makes it do that work at most until the first success in the process.
 * LingeringTcp sets client only when its whole setup succeeded, and its destructor closes client,
 * then drains and closes receiver, then closes listener.
 */
#include "sharing_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "test_support.h"
#include "zorvan/ipc.h"

namespace zorvan_sharing {
namespace {

// The path column of /proc/net/unix for a socket bound at `path` with the full address length:
// a path as it is, the abstract address of zero bytes as '@' for each byte.
std::string proc_name(const std::string& path) {
    // Binding with the full address length puts every byte of sun_path in the name, so the
    // all-zero abstract address shows as one '@' per byte (108 on Linux).
    return path.empty() ? std::string(sizeof(sockaddr_un::sun_path), '@') : path;
}

// The socket inodes this process holds, as its descriptors' links name them.
std::set<std::string> own_socket_inodes() {
    std::set<std::string> inodes;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return inodes;
    }
    // The "." and ".." entries and the directory's own descriptor don't link to "socket:[...]", so
    // the prefix test drops them.
    while (dirent* entry = readdir(dir)) {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink writes no terminator, and it reads at most 63 bytes. A failure gives an empty
        // text, which fails the prefix test before back() is reached.
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        const std::string text(target, n > 0 ? static_cast<size_t>(n) : 0);
        if (text.rfind("socket:[", 0) == 0 && text.back() == ']') {
            // "socket:[12345]" yields "12345": it drops the 8-character prefix and the closing
            // bracket.
            inodes.insert(text.substr(8, text.size() - 9));
        }
    }
    closedir(dir);
    return inodes;
}

// True when a socket listed under `bound` was bound at `path`. The server binds a file by its
// name inside the directory it holds open (or through /proc/self/fd/N/NAME), so the list
// shows that name, not the path: such a row counts when one of this process's sockets holds
// it.
bool bound_at(const std::string& bound, const std::string& path, const std::string& inode,
              const std::set<std::string>& own) {
    // An exact match covers sockets bound by full path and the abstract address.
    if (bound == proc_name(path)) {
        return true;
    }
    // A row showing only a file name could belong to any process, so it counts only when one of
    // this process's sockets holds that inode.
    if (path.empty() || own.count(inode) == 0) {
        return false;
    }
    // With no '/', rfind gives npos, and npos + 1 wraps to 0, so base is the whole path. For
    // "/tmp/d/srv.sock", base is "srv.sock". That matches a row "srv.sock" or
    // "/proc/self/fd/7/srv.sock". The size test keeps the compare's start position from
    // underflowing.
    const std::string base = path.substr(path.rfind('/') + 1);
    return bound == base ||
           (bound.rfind("/proc/self/fd/", 0) == 0 && bound.size() > base.size() &&
            bound.compare(bound.size() - base.size() - 1, std::string::npos, "/" + base) == 0);
}

std::vector<std::string> peer_command(const std::vector<std::string>& args) {
    // The peer's path comes first as argv[0], so the peer reads its command from argv[1].
    std::vector<std::string> argv{ZORVAN_SHARING_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

Peer::Peer(const std::vector<std::string>& args) : Program(peer_command(args)) {}

// Blocks until the peer exits or is killed.
PeerRun run_peer(const std::vector<std::string>& args) {
    Peer peer(args);
    return peer.wait();
}

int listening_count(const std::string& path) {
    const int fd = open("/proc/net/unix", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::string table;
    char buf[8192];
    ssize_t n;
    // The table can be longer than one read, so this reads until read returns 0 or fails.
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        table.append(buf, static_cast<size_t>(n));
    }
    close(fd);

    // "Num: RefCount Protocol Flags Type St Inode Path"; a listening socket has the
    // accept-connections flag (0x10000) set.
    const std::set<std::string> own = own_socket_inodes();
    int count = 0;
    std::istringstream rows(table);
    std::string row;
    std::getline(rows, row);  // the heading
    while (std::getline(rows, row)) {
        std::istringstream fields(row);
        std::string num, refs, protocol, flags, type, state, inode, bound;
        // Rows of unbound sockets have no path column, so they have seven fields and are skipped.
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound)) {
            continue;
        }
        // The flags are hexadecimal: "00010000" sets 0x10000, so that socket listens.
        if (bound_at(bound, path, inode, own) && (std::stoul(flags, nullptr, 16) & 0x10000UL) != 0) {
            ++count;
        }
    }
    return count;
}

bool wait_listening(const std::string& path, int count) {
    // Uses >=, so extra listeners beyond `count` also satisfy the wait.
    return zorvan_test::wait_until([&] { return listening_count(path) >= count; });
}

bool wait_gone(const std::string& path) {
    return zorvan_test::wait_until([&] { return !exists(path); });
}

std::vector<LogLine> parse_log(const std::string& text) {
    std::vector<LogLine> lines;
    for (const std::string& line : zorvan_test::split_lines(text)) {
        // "[TAG L] <FILE:LINE::FUNC()> MESSAGE"
        const size_t space = line.find(' ');
        // Requires exactly one level character between the first space and "] <", as in
        // "[AndroidAshmem I] <...".
        const size_t open = line.find("] <");
        const size_t close = line.find("()> ");
        if (line.empty() || line[0] != '[' || space == std::string::npos || open != space + 2 ||
            close == std::string::npos) {
            continue;
        }
        // This takes the last "::" before "()> ", so for "<f.cpp:9::A::b()> " func is "b". A "::"
        // inside the tag fails the func_start < open test.
        const size_t func_start = line.rfind("::", close);
        if (func_start == std::string::npos || func_start < open) {
            continue;
        }
        LogLine parsed;
        parsed.tag = line.substr(1, space - 1);
        parsed.level = line[space + 1];
        parsed.func = line.substr(func_start + 2, close - func_start - 2);
        // The message keeps everything after "()> ", including its line end.
        parsed.message = line.substr(close + 4);
        // The split parts are kept only when is_log_line accepts them together with the whole
        // line.
        if (zorvan_test::is_log_line(line, parsed.tag, parsed.level, parsed.func, parsed.message)) {
            lines.push_back(parsed);
        }
    }
    return lines;
}

std::vector<LogLine> from(const std::vector<LogLine>& lines, const std::string& func) {
    std::vector<LogLine> found;
    for (const LogLine& line : lines) {
        if (line.func == func) {
            found.push_back(line);
        }
    }
    return found;
}

int find_line(const std::vector<LogLine>& lines, char level, const std::string& func,
              const std::string& message) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].level == level && lines[i].func == func && lines[i].message == message) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int count_lines(const std::vector<LogLine>& lines, char level, const std::string& func,
                const std::string& message) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const LogLine& line) {
        return line.level == level && line.func == func && line.message == message;
    }));
}

std::vector<std::string> messages(const std::vector<LogLine>& lines, char level,
                                  const std::string& func) {
    std::vector<std::string> found;
    for (const LogLine& line : lines) {
        if (line.level == level && line.func == func) {
            found.push_back(line.message);
        }
    }
    return found;
}

std::vector<std::string> summarize(const std::vector<LogLine>& lines) {
    std::vector<std::string> text;
    for (const LogLine& line : lines) {
        text.push_back("[" + line.tag + " " + line.level + "] " + line.func + ": " + line.message);
    }
    return text;
}

std::string path_of_length(const std::string& dir, size_t length) {
    std::string path = dir + "/";
    // dir "/tmp/x" with length 10 gives "/tmp/x/" plus three 's', that is "/tmp/x/sss". When dir
    // plus "/" is already longer than length, it is returned unpadded.
    if (path.size() < length) {
        path.append(length - path.size(), 's');
    }
    return path;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat, so a dangling symlink or a socket file also counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(handle)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(handle);
    // readdir order is unspecified, so sorting keeps comparisons stable.
    std::sort(names.begin(), names.end());
    return names;
}

bool same_file(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool make_stale_socket_file(const std::string& path) {
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return false;
    }
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        close(sock);
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Binding creates the socket file. Closing the unlistened socket right after leaves the file
    // with nothing bound to it.
    const bool bound = bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    close(sock);
    return bound;
}

size_t open_pipe_count() {
    size_t pipes = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return 0;
    }
    while (dirent* entry = readdir(fds)) {
        char link[300];
        char target[64] = {0};
        std::snprintf(link, sizeof(link), "/proc/self/fd/%s", entry->d_name);
        // Pipe descriptors link to "pipe:[inode]".
        if (readlink(link, target, sizeof(target) - 1) > 0 &&
            std::strncmp(target, "pipe:", 5) == 0) {
            ++pipes;
        }
    }
    closedir(fds);
    return pipes;
}

bool warm_background_closer(const std::string& dir) {
    // Once true, later calls skip the loop and return at once. Otherwise up to 20 attempts are
    // made.
    static bool warm = false;
    const std::string path = dir + "/closer-warm.sock";
    for (int attempt = 0; !warm && attempt < 20; ++attempt) {
        const size_t pipes_before = open_pipe_count();
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        // Removes a file left by an earlier attempt, which would make bind fail.
        unlink(path.c_str());
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
            listen(listener, 1) < 0) {
            if (listener >= 0) {
                close(listener);
            }
            return false;
        }
        // Answers a single connection with a /dev/null descriptor, then closes its own copies.
        std::thread answer([listener] {
            const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int device = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (conn >= 0 && device >= 0) {
                zorvan_test::send_byte_with_fds(conn, {device});
            }
            if (device >= 0) {
                close(device);
            }
            if (conn >= 0) {
                close(conn);
            }
        });
        Zorvan::IPC::AttachOptions options;
        options.timeout_ms = 10000;
        // Fails: /dev/null is no region, and the library lets go of it in the background.
        zorvan_test::StdoutCapture capture;  // the attach's lines: no region
        std::unique_ptr<Zorvan::IPC::AndroidAshmem> none(
            Zorvan::IPC::AndroidAshmem::attach_ashmem(path, options));
        capture.stop();
        answer.join();
        close(listener);
        unlink(path.c_str());
        // The attach must fail, and at least two more pipe ends must be open, the closer's pipe.
        // With pipes_before 3, that needs 5.
        warm = none == nullptr && open_pipe_count() >= pipes_before + 2;
    }
    return warm;
}

LingeringTcp::LingeringTcp(int linger_s) {
    // Each early return leaves client at -1, so ok() is false.
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is 0, so the kernel picks one, and getsockname writes it back into addr for the
    // connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
        listen(listener, 1) < 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        return;
    }
    const int sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sender < 0) {
        return;
    }
    // The socket is nonblocking, so the connect returns at once, and poll waits up to 5 s for it
    // to become writable.
    connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    pollfd pfd{sender, POLLOUT, 0};
    poll(&pfd, 1, 5000);
    receiver = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const linger lg{1, linger_s};
    static char chunk[1 << 16];
    if (receiver < 0 || setsockopt(sender, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) < 0) {
        close(sender);
        return;
    }
    // Writes until the send queue is full. The nonblocking write then fails with EAGAIN, and any
    // other errno abandons the setup.
    while (write(sender, chunk, sizeof(chunk)) > 0) {
    }
    if (errno != EAGAIN) {
        close(sender);
        return;
    }
    client = sender;
}

LingeringTcp::~LingeringTcp() {
    // The client is closed first, so that draining the receiver lets a lingering last close
    // finish.
    drop_client();
    if (receiver >= 0) {
        drain_until_closed();
        close(receiver);
    }
    if (listener >= 0) {
        close(listener);
    }
}

void LingeringTcp::drop_client() {
    if (client >= 0) {
        // Resetting to -1 makes a second call, or the destructor's call, do nothing.
        close(client);  // not the last reference while a copy is in flight
        client = -1;
    }
}

void LingeringTcp::disarm() {
    const linger off{0, 0};
    if (client >= 0) {
        // With l_onoff 0, close returns at once and does not wait for queued data.
        setsockopt(client, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
    }
}

bool LingeringTcp::drain_until_closed() {
    static char sink[1 << 16];
    int idle = 0;
    // idle counts only 100 ms polls that see nothing, about 60 s in all, and data arriving does
    // not reset it.
    while (idle < 600) {
        pollfd pfd{receiver, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) {
            ++idle;
            continue;
        }
        const ssize_t n = recv(receiver, sink, sizeof(sink), MSG_DONTWAIT);
        // EOF, or any error other than EAGAIN or EINTR, means the client end is gone. Those two
        // errors keep it reading.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
    return false;
}

}  // namespace zorvan_sharing
