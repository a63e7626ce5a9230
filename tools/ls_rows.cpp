#include "ls_rows.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

#include "owned_fd.h"

namespace zorvan_shm {
namespace {

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

// The name a server of the library binds when the system refuses its thread a working
// directory of its own: "/proc/self/fd/N/NAME", N its descriptor of the directory.
constexpr char kSelfFdPrefix[] = "/proc/self/fd/";
constexpr size_t kSelfFdPrefixLen = sizeof(kSelfFdPrefix) - 1;
constexpr char kDeletedSuffix[] = " (deleted)";

// A socket file as sock_diag reports it: device and the low 32 bits of the inode.
using SocketFileKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

SocketFileKey socket_file_key(const UnixSocketInfo& s) {
    return SocketFileKey{s.file_dev_major, s.file_dev_minor, s.file_ino};
}

SocketFileKey socket_file_key(const struct stat& st) {
    return SocketFileKey{major(st.st_dev), minor(st.st_dev), static_cast<std::uint32_t>(st.st_ino)};
}

// A listener bound the way the library's server binds: a bare file name, or the
// /proc/self/fd form.
bool bound_like_library(const UnixSocketInfo& s) {
    return s.state == TCP_LISTEN && s.has_file && !s.name.empty() &&
           (s.name.find('/') == std::string::npos ||
            s.name.compare(0, kSelfFdPrefixLen, kSelfFdPrefix) == 0);
}

std::string join(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool is_socket_file(const std::string& path, const UnixSocketInfo& s) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
           socket_file_key(st) == socket_file_key(s);
}

bool usable_dir_link(const std::string& target) {
    const size_t suffix = sizeof(kDeletedSuffix) - 1;
    return target.size() < suffix ||
           target.compare(target.size() - suffix, suffix, kDeletedSuffix) != 0;
}

// The full path of the listener's file: the bound name in one of the directories the
// serving process holds open, checked by device and inode. The bound name itself when no
// directory has it.
std::string socket_path(const ProcessView& view, const UnixSocketInfo& s) {
    if (s.name.compare(0, kSelfFdPrefixLen, kSelfFdPrefix) == 0) {
        char* end = nullptr;
        const long fd = std::strtol(s.name.c_str() + kSelfFdPrefixLen, &end, 10);
        for (const FdLink& f : view.files) {
            if (*end == '/' && f.fd == fd && usable_dir_link(f.target) &&
                is_socket_file(join(f.target, end + 1), s)) {
                return join(f.target, end + 1);
            }
        }
        return s.name;
    }
    for (const FdLink& f : view.files) {
        if (usable_dir_link(f.target) && is_socket_file(join(f.target, s.name), s)) {
            return join(f.target, s.name);
        }
    }
    return s.name;
}

std::optional<bool> writable_from(const std::optional<int>& seals) {
    if (!seals) {
        return std::nullopt;
    }
    return (*seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) == 0;
}

struct RegionUsers {
    std::vector<pid_t> holders;
    std::vector<pid_t> mappers;
};

std::map<FileKey, RegionUsers> users_of_regions(const ProcScan& scan) {
    std::map<FileKey, RegionUsers> users;
    for (const ProcessView& p : scan.processes) {
        for (const FileKey& k : p.held) {
            users[k].holders.push_back(p.pid);
        }
        for (const FileKey& k : p.mapped) {
            users[k].mappers.push_back(p.pid);
        }
    }
    for (auto& entry : users) {
        std::sort(entry.second.holders.begin(), entry.second.holders.end());
        std::sort(entry.second.mappers.begin(), entry.second.mappers.end());
    }
    return users;
}

// Every process that holds or maps the region, ascending.
std::vector<pid_t> all_users(const RegionUsers& users) {
    std::vector<pid_t> all;
    std::set_union(users.holders.begin(), users.holders.end(), users.mappers.begin(),
                   users.mappers.end(), std::back_inserter(all));
    return all;
}

// A channel's ring: who publishes on it, and its live subscribers.
struct ChannelView {
    std::vector<pid_t> publishers;  // the processes that map the ring writable, ascending
    std::vector<LsSubscriber> subscribers;
};

// The rings of channels, each with its publishers and live subscribers. Each control block
// that belongs to one of them is put in `control_blocks`: it is shown with its channel, not as
// a region.
//
// A control block belongs to the ring whose name it carries (NAME.subscriber) when every
// process that uses it uses the ring too, as the publisher and the subscriber do; among
// several such rings, one whose publisher uses it. Only the publisher maps the ring writable
// (everyone else's mappings are refused writing); a control block that some other process
// uses is a live subscriber's (one only the publisher holds is of a subscriber gone, which
// the publisher has not let go yet).
std::map<FileKey, ChannelView> channels_of(const ProcScan& scan,
                                           const std::map<FileKey, RegionUsers>& users,
                                           std::set<FileKey>& control_blocks) {
    std::map<FileKey, ChannelView> channels;
    for (const auto& [key, facts] : scan.regions) {
        if (facts.channel) {
            channels[key];
        }
    }
    for (const ProcessView& p : scan.processes) {
        for (const FileKey& k : p.mapped_writable) {
            const auto it = channels.find(k);
            if (it != channels.end()) {
                it->second.publishers.push_back(p.pid);
            }
        }
    }
    for (auto& entry : channels) {
        std::sort(entry.second.publishers.begin(), entry.second.publishers.end());
    }
    const std::string suffix = control_block_name("");
    for (const auto& [key, facts] : scan.regions) {
        if (facts.channel || facts.name.size() < suffix.size() ||
            facts.name.compare(facts.name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::vector<pid_t> block_users = all_users(users.at(key));
        ChannelView* owner = nullptr;
        const RegionFacts* owner_facts = nullptr;
        for (auto& [ring, view] : channels) {
            const RegionFacts& ring_facts = scan.regions.at(ring);
            const std::vector<pid_t> ring_users = all_users(users.at(ring));
            if (control_block_name(ring_facts.name) != facts.name ||
                !std::includes(ring_users.begin(), ring_users.end(), block_users.begin(),
                               block_users.end())) {
                continue;
            }
            const bool published_here =
                std::find_first_of(block_users.begin(), block_users.end(), view.publishers.begin(),
                                   view.publishers.end()) != block_users.end();
            if (owner == nullptr || published_here) {
                owner = &view;
                owner_facts = &ring_facts;
            }
            if (published_here) {
                break;
            }
        }
        if (owner == nullptr) {
            continue;
        }
        control_blocks.insert(key);
        const auto subscriber =
            std::find_if(block_users.begin(), block_users.end(), [&](pid_t pid) {
                return !std::binary_search(owner->publishers.begin(), owner->publishers.end(), pid);
            });
        if (subscriber == block_users.end()) {
            continue;
        }
        LsSubscriber found;
        found.pid = *subscriber;
        if (facts.cursor) {
            // A cursor ahead of what was published (read a moment later) has read everything.
            const std::uint64_t published = owner_facts->channel->published;
            found.lag = published > *facts.cursor ? published - *facts.cursor : 0;
        }
        owner->subscribers.push_back(found);
    }
    for (auto& entry : channels) {
        std::sort(entry.second.subscribers.begin(), entry.second.subscribers.end(),
                  [](const LsSubscriber& a, const LsSubscriber& b) { return a.pid < b.pid; });
    }
    return channels;
}

// The facts and users of region `key`; for a channel's ring, its kind and subscribers too.
void fill_region(LsRow& row, const FileKey& key, const RegionFacts& facts, const RegionUsers& users,
                 const std::map<FileKey, ChannelView>& channels) {
    row.name = facts.name;
    row.size = facts.size;
    row.seals = facts.seals;
    row.writable = writable_from(facts.seals);
    row.holders = users.holders;
    row.mappers = users.mappers;
    const auto channel = channels.find(key);
    if (channel != channels.end()) {
        row.kind = LsRow::Kind::kChannel;
        row.subscribers = channel->second.subscribers;
        if (!row.pid && !channel->second.publishers.empty()) {
            row.pid = channel->second.publishers.front();
        }
    }
}

// What the rows are made from.
struct Findings {
    std::map<FileKey, RegionUsers> users;
    std::map<FileKey, ChannelView> channels;
    std::set<FileKey> control_blocks;  // shown with their channel
};

// The listeners of the library's servers: each with the process that serves it (the lowest
// pid among the processes that hold it and hold a region).
std::map<std::uint32_t, const ProcessView*> library_listeners(
    const ProcScan& scan, const std::map<std::uint64_t, const UnixSocketInfo*>& listeners) {
    std::map<std::uint32_t, const ProcessView*> served;
    for (const ProcessView& p : scan.processes) {
        if (p.held.empty()) {
            continue;
        }
        for (const std::uint64_t ino : p.sockets) {
            const auto it = listeners.find(ino);
            if (it == listeners.end()) {
                continue;
            }
            const auto [at, inserted] = served.emplace(it->second->ino, &p);
            if (!inserted && p.pid < at->second->pid) {
                at->second = &p;
            }
        }
    }
    return served;
}

// One row per listener of the library's servers, by socket path; the regions they serve
// are added to `served`.
std::vector<LsRow> server_rows(const ProcScan& scan, const std::vector<UnixSocketInfo>& sockets,
                               const Findings& found, std::set<FileKey>& served) {
    std::map<std::uint64_t, const UnixSocketInfo*> listeners;
    for (const UnixSocketInfo& s : sockets) {
        if (bound_like_library(s)) {
            listeners.emplace(s.ino, &s);
        }
    }
    std::vector<LsRow> rows;
    for (const auto& [ino, process] : library_listeners(scan, listeners)) {
        LsRow row;
        row.kind = LsRow::Kind::kServer;
        row.socket = socket_path(*process, *listeners.at(ino));
        row.pid = process->pid;
        row.uid = process->uid;
        // Which of several regions a process serves is not shown anywhere: only a process
        // that holds one region by descriptor pairs its servers with it. A publisher holds its
        // subscribers' control blocks besides its ring: those do not count.
        std::vector<FileKey> held;
        for (const FileKey& key : process->held) {
            if (found.control_blocks.count(key) == 0) {
                held.push_back(key);
            }
        }
        if (held.size() == 1) {
            const FileKey& key = held.front();
            fill_region(row, key, scan.regions.at(key), found.users.at(key), found.channels);
            served.insert(key);
        }
        rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end(), [](const LsRow& a, const LsRow& b) {
        return std::tie(*a.socket, *a.pid) < std::tie(*b.socket, *b.pid);
    });
    return rows;
}

// One row per region not in `served`, by name (then device and inode).
std::vector<LsRow> region_rows(const ProcScan& scan, const Findings& found,
                               const std::set<FileKey>& served) {
    std::vector<std::pair<FileKey, LsRow>> keyed;
    for (const auto& [key, facts] : scan.regions) {
        if (served.count(key) != 0 || found.control_blocks.count(key) != 0) {
            continue;
        }
        LsRow row;
        row.kind = LsRow::Kind::kRegion;
        row.uid = facts.owner;
        fill_region(row, key, facts, found.users.at(key), found.channels);
        keyed.emplace_back(key, std::move(row));
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return std::tie(*a.second.name, a.first) < std::tie(*b.second.name, b.first);
    });
    std::vector<LsRow> rows;
    for (auto& entry : keyed) {
        rows.push_back(std::move(entry.second));
    }
    return rows;
}

}  // namespace

std::vector<LsRow> server_and_region_rows(const ProcScan& scan,
                                          const std::vector<UnixSocketInfo>& sockets) {
    Findings found;
    found.users = users_of_regions(scan);
    found.channels = channels_of(scan, found.users, found.control_blocks);
    std::set<FileKey> served;
    std::vector<LsRow> rows = server_rows(scan, sockets, found, served);
    std::vector<LsRow> regions = region_rows(scan, found, served);
    rows.insert(rows.end(), std::make_move_iterator(regions.begin()),
                std::make_move_iterator(regions.end()));
    for (LsRow& row : rows) {
        for (const ProcessView& p : scan.processes) {
            if (row.pid && p.pid == *row.pid) {
                row.command = p.command;
            }
        }
    }
    return rows;
}

bool stale_socket_rows(const std::string& dir, const std::vector<UnixSocketInfo>& sockets,
                       std::vector<LsRow>& out) {
    std::set<SocketFileKey> live;
    for (const UnixSocketInfo& s : sockets) {
        if (s.has_file && s.alive()) {
            live.insert(socket_file_key(s));
        }
    }
    const OwnedDir listing = open_dir_at(AT_FDCWD, dir.c_str());
    if (!listing) {
        return false;
    }
    std::string shown = dir;
    while (shown.size() > 1 && shown.back() == '/') {
        shown.pop_back();
    }
    std::vector<LsRow> found;
    while (const dirent* entry = readdir(listing.get())) {
        struct stat st;
        if (fstatat(dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0 ||
            !S_ISSOCK(st.st_mode) || live.count(socket_file_key(st)) != 0) {
            continue;
        }
        LsRow row;
        row.kind = LsRow::Kind::kStale;
        row.socket = join(shown, entry->d_name);
        row.uid = st.st_uid;
        found.push_back(std::move(row));
    }
    std::sort(found.begin(), found.end(),
              [](const LsRow& a, const LsRow& b) { return *a.socket < *b.socket; });
    out.insert(out.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
    return true;
}

}  // namespace zorvan_shm
