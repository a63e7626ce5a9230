#include "proc_scan.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/layer_names.h"
#include "channel/channel_layout.h"
#include "os/retry.h"
#include "owned_fd.h"

namespace zorvan_shm {
namespace {

using Zorvan::platform::kLayerLinkPrefix;
using Zorvan::platform::kLayerUnnamed;
using Zorvan::platform::kMemfdLinkSuffix;
constexpr size_t kLinkPrefixLen = sizeof(kLayerLinkPrefix) - 1;
constexpr size_t kLinkSuffixLen = sizeof(kMemfdLinkSuffix) - 1;
constexpr char kSocketPrefix[] = "socket:[";

// How a step over one process ended.
enum class Outcome { kRead, kUnreadable, kGone };

Outcome failure_outcome(int err) {
    return err == EACCES || err == EPERM ? Outcome::kUnreadable : Outcome::kGone;
}

int open_at(int dir, const char* name, int flags) {
    return Zorvan::platform::retry_on_eintr([&] { return openat(dir, name, flags | O_CLOEXEC); });
}

// How much of /proc/PID/status is read: its Uid line comes within the first few hundred bytes
// (the Groups line after it can be long).
constexpr size_t kStatusHeadBytes = 4096;
// How much of /proc/PID/comm is read: the kernel keeps at most 15 bytes of a task's name (63
// for a kernel thread's), and a newline.
constexpr size_t kCommBytes = 64;
// The longest line of /proc/PID/maps that is read: an address range, the flags, offset, device
// and inode, and a path of at most PATH_MAX bytes in which the kernel writes a newline as four.
// A longer line is skipped.
constexpr size_t kMaxMapsLine = 4 * PATH_MAX + 256;
constexpr size_t kReadChunk = 16 * 1024;

// Reads the first `limit` bytes of the file behind `fd` (all of it when it is shorter) into
// `out`. False with errno.
bool read_head(int fd, size_t limit, std::string& out) {
    out.clear();
    char chunk[kReadChunk];
    while (out.size() < limit) {
        const size_t want = std::min(sizeof(chunk), limit - out.size());
        const ssize_t n = Zorvan::platform::retry_on_eintr([&] { return read(fd, chunk, want); });
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

// The numeric entries of /proc, in the order the directory lists them.
std::vector<pid_t> list_pids(int proc) {
    std::vector<pid_t> pids;
    const OwnedDir dir = open_dir_at(proc, ".");
    if (!dir) {
        return pids;
    }
    while (const dirent* entry = readdir(dir.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && pid > 0) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    return pids;
}

// The effective user id from /proc/PID/status. nullopt when the process is gone.
std::optional<uid_t> effective_uid(int pid_dir, std::string& buf) {
    const OwnedFd status(open_at(pid_dir, "status", O_RDONLY));
    if (!status || !read_head(status.get(), kStatusHeadBytes, buf)) {
        return std::nullopt;
    }
    const size_t at = buf.find("\nUid:");
    unsigned long real = 0;
    unsigned long effective = 0;
    if (at == std::string::npos ||
        std::sscanf(buf.c_str() + at, "\nUid: %lu %lu", &real, &effective) != 2) {
        return std::nullopt;
    }
    return static_cast<uid_t>(effective);
}

// The process's name from /proc/PID/comm, without its newline; nullopt when it cannot be read.
std::optional<std::string> command_name(int pid_dir, std::string& buf) {
    const OwnedFd comm(open_at(pid_dir, "comm", O_RDONLY));
    if (!comm || !read_head(comm.get(), kCommBytes, buf)) {
        return std::nullopt;
    }
    if (!buf.empty() && buf.back() == '\n') {
        buf.pop_back();
    }
    return buf;
}

FileKey key_of(const struct stat& st) {
    return FileKey{major(st.st_dev), minor(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

#ifndef HUGETLBFS_MAGIC
#define HUGETLBFS_MAGIC 0x958458f6
#endif

// The file behind an entry of /proc/PID/fd or /proc/PID/map_files when it is a regular file of
// shared memory (tmpfs, which holds memfds, or hugetlbfs): a descriptor opened O_PATH and what
// fstat() says of it. Opening with O_PATH runs no open of the file's own, so whatever the
// entry leads to (a FIFO nobody writes, a device that waits) cannot make ls wait; nothing
// that fails these checks is opened in any other way.
struct SharedMemoryFile {
    OwnedFd path_fd;
    struct stat st = {};
};

bool open_shared_memory_file(int dir, const char* entry, SharedMemoryFile& file) {
    file.path_fd = OwnedFd(open_at(dir, entry, O_PATH));
    if (!file.path_fd || fstat(file.path_fd.get(), &file.st) < 0 || !S_ISREG(file.st.st_mode)) {
        return false;
    }
    struct statfs fs;
    return fstatfs(file.path_fd.get(), &fs) == 0 &&
           (static_cast<unsigned long>(fs.f_type) == TMPFS_MAGIC ||
            static_cast<unsigned long>(fs.f_type) == HUGETLBFS_MAGIC);
}

// Reads exactly `len` bytes at offset 0 of `fd` (a regular file of shared memory, which never
// makes a read wait) into `out`. False when there are fewer.
bool read_start(int fd, void* out, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = Zorvan::platform::retry_on_eintr([&] {
            return pread(fd, static_cast<char*>(out) + done, len - done, static_cast<off_t>(done));
        });
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The channel facts of a region whose file is `size` bytes, read through `fd`: set only when
// the region starts with a header whose every field agrees with the layout its options make
// and fits the file (the checks a subscriber makes before it believes one). Read into a copy:
// nothing is mapped, so whatever the owner does to the file meanwhile cannot fault ls.
void read_channel_facts(int fd, std::uint64_t size, RegionFacts& facts) {
    using Zorvan::IPC::channel::ChannelHeader;
    using Zorvan::IPC::channel::SubscriberControl;
    if (size >= sizeof(ChannelHeader)) {
        alignas(ChannelHeader) unsigned char bytes[sizeof(ChannelHeader)];
        Zorvan::IPC::channel::Layout layout;
        const auto* header = reinterpret_cast<const ChannelHeader*>(bytes);
        if (read_start(fd, bytes, sizeof(bytes)) &&
            Zorvan::IPC::channel::read_layout(*header, size, &layout)) {
            facts.channel = ChannelFacts{header->write_seq.load(std::memory_order_relaxed)};
        }
    }
    const std::string suffix = control_block_name("");
    if (!facts.channel && size >= Zorvan::IPC::channel::kControlSize &&
        facts.name.size() >= suffix.size() &&
        facts.name.compare(facts.name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        alignas(SubscriberControl) unsigned char bytes[sizeof(SubscriberControl)];
        if (read_start(fd, bytes, sizeof(bytes))) {
            facts.cursor = reinterpret_cast<const SubscriberControl*>(bytes)->cursor.load(
                std::memory_order_relaxed);
        }
    }
}

// The facts of a region's file: its size and owner, its seals and, for a channel's ring or a
// subscriber's control block, what its first bytes say; read through a read-only descriptor
// opened from `file`'s own (the same file, whatever the process has done with its entry
// since), without waiting for a lease to be given up.
void read_facts(const SharedMemoryFile& file, RegionFacts& facts) {
    facts.size = static_cast<std::uint64_t>(file.st.st_size);
    facts.owner = file.st.st_uid;
    char self[64];
    std::snprintf(self, sizeof(self), "/proc/self/fd/%d", file.path_fd.get());
    const OwnedFd region(open_at(AT_FDCWD, self, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (region) {
        const int seals = fcntl(region.get(), F_GET_SEALS);
        if (seals >= 0) {
            facts.seals = seals;
        }
        read_channel_facts(region.get(), *facts.size, facts);
    }
}

template <typename T>
void add_once(std::vector<T>& list, const T& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) {
        list.push_back(value);
    }
}

// One descriptor: a region, a socket, a file named by path, or something else. A descriptor
// whose link reads like a region's but that is no regular file of shared memory is left out.
void classify_descriptor(int fd_dir, const char* entry, const std::string& target,
                         ProcessView& view, ProcScan& scan) {
    if (auto name = region_name_from_link(target)) {
        SharedMemoryFile file;
        if (!open_shared_memory_file(fd_dir, entry, file)) {
            return;  // closed meanwhile, or no region
        }
        const FileKey key = key_of(file.st);
        add_once(view.held, key);
        auto found = scan.regions.find(key);
        if (found == scan.regions.end()) {
            RegionFacts facts;
            facts.name = std::move(*name);
            read_facts(file, facts);
            scan.regions.emplace(key, std::move(facts));
        } else if (!found->second.size) {
            read_facts(file, found->second);
        }
        return;
    }
    if (target.compare(0, sizeof(kSocketPrefix) - 1, kSocketPrefix) == 0) {
        view.sockets.push_back(
            std::strtoull(target.c_str() + sizeof(kSocketPrefix) - 1, nullptr, 10));
        return;
    }
    if (!target.empty() && target[0] == '/') {
        view.files.push_back(FdLink{std::atoi(entry), target});
    }
}

Outcome scan_descriptors(int pid_dir, ProcessView& view, ProcScan& scan) {
    const OwnedDir dir = open_dir_at(pid_dir, "fd");
    if (!dir) {
        return failure_outcome(errno);
    }
    const int fd_dir = dirfd(dir.get());
    char target[PATH_MAX];
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] == '.') {
            continue;
        }
        const ssize_t n = readlinkat(fd_dir, entry->d_name, target, sizeof(target) - 1);
        if (n >= 0) {  // else closed meanwhile
            classify_descriptor(fd_dir, entry->d_name, std::string(target, static_cast<size_t>(n)),
                                view, scan);
        }
    }
    // A process that ends while its descriptors are listed makes readdir() fail.
    return errno == 0 ? Outcome::kRead : failure_outcome(errno);
}

// One line of /proc/PID/maps that maps a region: adds it to the view, and its facts (read
// through /proc/PID/map_files, where the caller may) when no descriptor showed it.
void note_mapping(int pid_dir, const char* line, ProcessView& view, ProcScan& scan) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[8];
    unsigned long long offset = 0;
    unsigned dev_major = 0;
    unsigned dev_minor = 0;
    unsigned long long ino = 0;
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %llx %x:%x %llu %n", &start, &end, perms, &offset,
                    &dev_major, &dev_minor, &ino, &path_at) < 7 ||
        path_at == 0) {
        return;
    }
    const char* eol = std::strchr(line + path_at, '\n');
    const std::string path(line + path_at, eol == nullptr ? std::strlen(line + path_at)
                                                          : static_cast<size_t>(eol - line) -
                                                                static_cast<size_t>(path_at));
    auto name = region_name_from_link(path);
    if (!name) {
        return;
    }
    const FileKey key{dev_major, dev_minor, ino};
    add_once(view.mapped, key);
    if (perms[1] == 'w') {
        add_once(view.mapped_writable, key);
    }
    auto found = scan.regions.find(key);
    if (found != scan.regions.end() && found->second.size) {
        return;
    }
    if (found == scan.regions.end()) {
        RegionFacts facts;
        facts.name = std::move(*name);
        found = scan.regions.emplace(key, std::move(facts)).first;
    }
    const OwnedFd map_files(open_at(pid_dir, "map_files", O_RDONLY | O_DIRECTORY));
    if (map_files) {
        char range[64];
        std::snprintf(range, sizeof(range), "%lx-%lx", start, end);
        SharedMemoryFile file;
        // The range may have been mapped again since the line was read: only the same file
        // tells about the region.
        if (open_shared_memory_file(map_files.get(), range, file) && key_of(file.st) == key) {
            read_facts(file, found->second);
        }
    }
}

// Reads /proc/PID/maps a chunk at a time and notes each line that maps a region; what is held
// at once is a chunk and a line, however many mappings the process has.
Outcome scan_mappings(int pid_dir, ProcessView& view, ProcScan& scan, std::string& buf) {
    const OwnedFd maps(open_at(pid_dir, "maps", O_RDONLY));
    if (!maps) {
        return failure_outcome(errno);
    }
    buf.clear();
    bool skipping = false;  // within a line longer than kMaxMapsLine
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = Zorvan::platform::retry_on_eintr(
            [&] { return read(maps.get(), chunk, sizeof(chunk)); });
        if (n < 0) {
            return failure_outcome(errno);
        }
        if (n == 0) {
            break;
        }
        const char* p = chunk;
        const char* const chunk_end = chunk + n;
        while (p < chunk_end) {
            const char* eol = static_cast<const char*>(
                std::memchr(p, '\n', static_cast<size_t>(chunk_end - p)));
            const char* piece_end = eol == nullptr ? chunk_end : eol;
            if (!skipping) {
                buf.append(p, static_cast<size_t>(piece_end - p));
                if (buf.size() > kMaxMapsLine) {
                    skipping = true;
                    buf.clear();
                }
            }
            if (eol == nullptr) {
                break;
            }
            if (!skipping && buf.find(kLayerLinkPrefix) != std::string::npos) {
                note_mapping(pid_dir, buf.c_str(), view, scan);
            }
            buf.clear();
            skipping = false;
            p = eol + 1;
        }
    }
    // Every line of the file ends with a newline: what `buf` still holds is no whole line.
    return Outcome::kRead;
}

// Reads one process into `scan`; kUnreadable when the caller may not see its descriptors
// or its mappings.
Outcome scan_process(int proc, pid_t pid, bool all_users, uid_t caller, ProcScan& scan,
                     std::string& buf) {
    char name[16];
    std::snprintf(name, sizeof(name), "%d", static_cast<int>(pid));
    const OwnedFd pid_dir(open_at(proc, name, O_PATH | O_DIRECTORY));
    if (!pid_dir) {
        return Outcome::kGone;
    }
    const auto uid = effective_uid(pid_dir.get(), buf);
    if (!uid || (!all_users && *uid != caller)) {
        return Outcome::kGone;
    }
    ProcessView view;
    view.pid = pid;
    view.uid = *uid;
    view.command = command_name(pid_dir.get(), buf);
    Outcome outcome = scan_descriptors(pid_dir.get(), view, scan);
    if (outcome == Outcome::kRead) {
        outcome = scan_mappings(pid_dir.get(), view, scan, buf);
    }
    if (outcome == Outcome::kRead &&
        (!view.held.empty() || !view.mapped.empty() || !view.sockets.empty())) {
        scan.processes.push_back(std::move(view));
    }
    return outcome;
}

}  // namespace

std::string control_block_name(const std::string& channel_name) {
    // A channel made without a name has an unnamed ring; its control blocks are named by the
    // suffix alone.
    return (channel_name == kLayerUnnamed ? std::string() : channel_name) + ".subscriber";
}

std::optional<std::string> region_name_from_link(const std::string& target) {
    if (target.size() < kLinkPrefixLen + kLinkSuffixLen ||
        target.compare(0, kLinkPrefixLen, kLayerLinkPrefix) != 0 ||
        target.compare(target.size() - kLinkSuffixLen, kLinkSuffixLen, kMemfdLinkSuffix) != 0) {
        return std::nullopt;
    }
    const std::string rest =
        target.substr(kLinkPrefixLen, target.size() - kLinkPrefixLen - kLinkSuffixLen);
    if (rest.empty()) {
        return std::string(kLayerUnnamed);
    }
    if (rest[0] != '/') {
        return std::nullopt;
    }
    return rest.substr(1);
}

ProcScan scan_processes(bool all_users) {
    ProcScan scan;
    const OwnedFd proc(open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!proc) {
        return scan;
    }
    const uid_t caller = geteuid();
    const pid_t self = getpid();
    std::string buf;
    for (const pid_t pid : list_pids(proc.get())) {
        // Every step that fails keeps errno across its clean-up: it still says why.
        if (pid != self &&
            scan_process(proc.get(), pid, all_users, caller, scan, buf) == Outcome::kUnreadable) {
            scan.unreadable.push_back(UnreadableProcess{pid, errno});
        }
    }
    return scan;
}

}  // namespace zorvan_shm
