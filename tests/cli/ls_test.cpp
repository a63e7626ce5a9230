// zorvan-shm ls end to end: regions served, held, mapped and lowered to read-only by
// processes of the test, stale socket files in a directory and other users' regions; the
// JSON output read back field by field, the table checked column by column.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_process.h"
#include "json_reader.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using zorvan_cli_test::BackgroundCli;
using zorvan_cli_test::CliResult;
using zorvan_cli_test::JsonValue;
using zorvan_cli_test::run_cli;
using zorvan_cli_test::run_cli_as;
using zorvan_test::TempDir;
using Type = JsonValue::Type;

constexpr char kPeerUser[] = "zorvan-ls-peer";
constexpr int kReadyTimeoutMs = 10000;

std::string describe(const CliResult& r) {
    return "status " + std::to_string(r.status) + ", stdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// A name no other test (or other run) uses at the same time.
std::string unique_name(const std::string& what) {
    return "ls-" + std::to_string(getpid()) + "-" + what;
}

// --- processes that hold regions -----------------------------------------------------------

// A child process of the test that holds a region the way it is told to until the test lets
// it go (closes the pipe the child waits on).
class Holder {
  public:
    enum class Way {
        kHeld,              // made by the library: a descriptor and a mapping
        kHeldStartingWith,  // the same, its first bytes `start`
        kHeldReadOnly,      // the same, lowered to PROT_READ
        kMappedOnly,        // a region's memfd, mapped, its descriptor closed
        kAttached,          // attached to a served region through its socket
        kServesOneOfTwo,    // two regions, NAME-a and NAME-b, NAME-a served at `socket`
        kServesAsCommand,   // one region NAME served at `socket`, the process named `command`
        // No region: a FIFO, open for reading only, whose /proc link reads like a region's
        // named NAME. Made as root (it mounts a file system) before taking `uid`.
        kFifoNamedLikeARegion,
    };
    struct Plan {
        Way way;
        std::string name_or_socket;
        size_t size = 0;
        std::string socket;        // kServesOneOfTwo only
        std::optional<uid_t> uid;  // run as this user (and `gid`) instead of the test's
        gid_t gid = 0;
        std::string start = std::string();  // kHeldStartingWith only
        std::string command = std::string();  // kServesAsCommand only: at most 15 bytes
    };

    explicit Holder(const Plan& plan);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool ready() const { return ready_; }
    // True when the child could not hold what it was told to because the system does not let
    // it (kFifoNamedLikeARegion: no mount namespace or no tmpfs of its own).
    bool unsupported() const { return unsupported_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ready_ = false;
    bool unsupported_ = false;
};

bool become(uid_t uid, gid_t gid) {
    // A process whose ids changed is not dumpable: /proc would hide it from its own user.
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0 && prctl(PR_SET_DUMPABLE, 1) == 0;
}

// The link text /proc shows for a descriptor of a region named `name`.
std::string region_link(const std::string& name) {
    return "/memfd:dev/ashmem/" + name + " (deleted)";
}

// Where the child mounts a tmpfs of its own, in a mount namespace of its own: any directory
// will do, for nobody else sees the mount.
constexpr char kPrivateMount[] = "/tmp";

// Runs in the child, as root. The FIFO is made at memfd:dev/ashmem/NAME in a tmpfs mounted
// in a mount namespace of the child's, opened for reading (so that nobody writes it: another
// open for reading waits for a writer), then unlinked and its file system detached: /proc then
// gives its path from that file system's root, "/memfd:dev/ashmem/NAME (deleted)", as it does
// a memfd's. The descriptor is kept for the life of the process. 1 done, 0 failed, -1 the
// system does not let this process have a mount of its own.
int hold_fifo_named_like_a_region(const std::string& name) {
    if (unshare(CLONE_NEWNS) < 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount("zorvan-ls-test", kPrivateMount, "tmpfs", 0, "size=64k,mode=0755") < 0) {
        return -1;
    }
    const std::string dir = std::string(kPrivateMount) + "/memfd:dev";
    const std::string fifo = dir + "/ashmem/" + name;
    if (mkdir(dir.c_str(), 0755) < 0 || mkdir((dir + "/ashmem").c_str(), 0755) < 0 ||
        mkfifo(fifo.c_str(), 0666) < 0) {
        return 0;
    }
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 && unlink(fifo.c_str()) == 0 && umount2(kPrivateMount, MNT_DETACH) == 0 ? 1
                                                                                           : 0;
}

// Runs in the child. The objects are kept for the life of the process.
bool hold(const Holder::Plan& plan) {
    using Zorvan::IPC::AndroidAshmem;
    switch (plan.way) {
        case Holder::Way::kHeld:
            return AndroidAshmem::create_ashmem(plan.name_or_socket, plan.size) != nullptr;
        case Holder::Way::kHeldStartingWith: {
            AndroidAshmem* shm = AndroidAshmem::create_ashmem(plan.name_or_socket, plan.size);
            return shm != nullptr && shm->set_bytes(plan.start.data(), plan.start.size(), 0) == 0;
        }
        case Holder::Way::kHeldReadOnly: {
            AndroidAshmem* shm = AndroidAshmem::create_ashmem(plan.name_or_socket, plan.size);
            return shm != nullptr && shm->set_prot(PROT_READ) == 0;
        }
        case Holder::Way::kMappedOnly: {
            // Made as the library's memfd layer makes a region, then only mapped.
            const std::string memfd_name = "dev/ashmem/" + plan.name_or_socket;
            const int fd = memfd_create(memfd_name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
            if (fd < 0 || ftruncate(fd, static_cast<off_t>(plan.size)) < 0) {
                return false;
            }
            void* p = mmap(nullptr, plan.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            close(fd);
            return p != MAP_FAILED;
        }
        case Holder::Way::kAttached:
            return AndroidAshmem::attach_ashmem(plan.name_or_socket) != nullptr;
        case Holder::Way::kServesOneOfTwo: {
            AndroidAshmem* a = AndroidAshmem::create_ashmem(plan.name_or_socket + "-a", plan.size);
            AndroidAshmem* b = AndroidAshmem::create_ashmem(plan.name_or_socket + "-b", plan.size);
            return a != nullptr && b != nullptr && a->start_server(plan.socket) == 0;
        }
        case Holder::Way::kServesAsCommand: {
            AndroidAshmem* shm = AndroidAshmem::create_ashmem(plan.name_or_socket, plan.size);
            return shm != nullptr && shm->start_server(plan.socket) == 0 &&
                   prctl(PR_SET_NAME, plan.command.c_str()) == 0;
        }
        case Holder::Way::kFifoNamedLikeARegion:
            return true;  // held before the ids changed
    }
    return false;
}

[[noreturn]] void run_holder(const Holder::Plan& plan, int ready, int release) {
    // Only the two pipe ends stay open: a release pipe of another holder kept open here
    // would keep that holder waiting.
    for (const int fd : zorvan_test::open_fds()) {
        if (fd > 2 && fd != ready && fd != release) {
            close(fd);
        }
    }
    if (plan.way == Holder::Way::kFifoNamedLikeARegion) {
        const int held = hold_fifo_named_like_a_region(plan.name_or_socket);
        if (held < 0) {
            // Nothing more to do when the test has stopped listening.
            if (write(ready, "n", 1) != 1) {
                _exit(1);
            }
        }
        if (held <= 0) {
            _exit(1);
        }
    }
    if ((plan.uid && !become(*plan.uid, plan.gid)) || !hold(plan)) {
        _exit(1);
    }
    if (write(ready, "r", 1) != 1) {
        _exit(1);
    }
    close(ready);
    char c;
    while (read(release, &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
}

Holder::Holder(const Plan& plan) {
    int ready[2];
    int release[2];
    if (pipe2(ready, O_CLOEXEC) < 0) {
        return;
    }
    if (pipe2(release, O_CLOEXEC) < 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
        run_holder(plan, ready[1], release[0]);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    pollfd p = {ready[0], POLLIN, 0};
    char c = 0;
    ready_ =
        pid_ > 0 && poll(&p, 1, kReadyTimeoutMs) == 1 && read(ready[0], &c, 1) == 1 && c == 'r';
    unsupported_ = c == 'n';
    close(ready[0]);
}

Holder::~Holder() {
    if (release_ >= 0) {
        close(release_);
    }
    if (pid_ > 0) {
        if (!ready_) {
            kill(pid_, SIGKILL);
        }
        waitpid(pid_, nullptr, 0);
    }
}

// --- reading ls's output ---------------------------------------------------------------------

// Every field named exactly, in the order documented, each of the type it may have.
void expect_row_shape(const JsonValue& row, size_t index) {
    const std::vector<std::string> order = {"kind", "socket",   "pid",     "command",
                                            "uid",  "name",     "size",    "writable",
                                            "holders", "mappers", "subscribers"};
    std::vector<std::string> names;
    for (const auto& m : row.members) {
        names.push_back(m.first);
    }
    ASSERT_EQ(names, order) << "row " << index;
    const auto is_or_null = [&](const char* field, Type t) {
        const JsonValue* v = row.find(field);
        return v->is(t) || v->is(Type::kNull);
    };
    ASSERT_TRUE(row.find("kind")->is(Type::kString)) << "row " << index;
    const std::string& kind = row.find("kind")->text;
    EXPECT_TRUE(kind == "server" || kind == "region" || kind == "stale" || kind == "channel")
        << kind;
    EXPECT_TRUE(is_or_null("socket", Type::kString)) << "row " << index;
    EXPECT_TRUE(is_or_null("pid", Type::kNumber)) << "row " << index;
    // The command is the process's: there is none without a pid.
    EXPECT_TRUE(is_or_null("command", Type::kString)) << "row " << index;
    if (row.find("pid")->is(Type::kNull)) {
        EXPECT_TRUE(row.find("command")->is(Type::kNull)) << "row " << index;
    }
    EXPECT_TRUE(is_or_null("uid", Type::kNumber)) << "row " << index;
    EXPECT_TRUE(is_or_null("name", Type::kString)) << "row " << index;
    EXPECT_TRUE(is_or_null("size", Type::kNumber)) << "row " << index;
    EXPECT_TRUE(is_or_null("writable", Type::kBool)) << "row " << index;
    for (const char* list : {"holders", "mappers"}) {
        const JsonValue* v = row.find(list);
        ASSERT_TRUE(v->is(Type::kArray)) << "row " << index << " " << list;
        for (const JsonValue& pid : v->items) {
            EXPECT_TRUE(pid.is(Type::kNumber)) << "row " << index << " " << list;
        }
    }
    // A channel's live subscribers, each {"pid":P,"lag":N or null}; null for other kinds.
    const JsonValue* subscribers = row.find("subscribers");
    ASSERT_EQ(subscribers->is(Type::kArray), kind == "channel") << "row " << index;
    if (kind != "channel") {
        EXPECT_TRUE(subscribers->is(Type::kNull)) << "row " << index;
        return;
    }
    for (const JsonValue& s : subscribers->items) {
        ASSERT_TRUE(s.is(Type::kObject)) << "row " << index;
        ASSERT_EQ(s.members.size(), 2U) << "row " << index;
        EXPECT_EQ(s.members[0].first, "pid") << "row " << index;
        EXPECT_TRUE(s.members[0].second.is(Type::kNumber)) << "row " << index;
        EXPECT_EQ(s.members[1].first, "lag") << "row " << index;
        EXPECT_TRUE(s.members[1].second.is(Type::kNumber) || s.members[1].second.is(Type::kNull))
            << "row " << index;
    }
}

// Runs `ls --json` with `args`, expects status 0 and reads the array into `rows`.
void ls_json(const std::vector<std::string>& args, std::vector<JsonValue>& rows,
             CliResult* result = nullptr,
             const std::optional<std::pair<uid_t, gid_t>>& as = std::nullopt) {
    std::vector<std::string> words = {"ls", "--json"};
    words.insert(words.end(), args.begin(), args.end());
    const CliResult r = as ? run_cli_as(as->first, as->second, words) : run_cli(words);
    if (result != nullptr) {
        *result = r;
    }
    ASSERT_TRUE(r.exited_with(0)) << describe(r);
    std::string error;
    const auto doc = zorvan_cli_test::parse_json(r.out, error);
    ASSERT_TRUE(doc) << error << " in:\n" << r.out;
    ASSERT_TRUE(doc->is(Type::kArray)) << r.out;
    rows = doc->items;
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_NO_FATAL_FAILURE(expect_row_shape(rows[i], i)) << r.out;
    }
}

// The rows whose `field` is the string `value`.
std::vector<const JsonValue*> rows_with(const std::vector<JsonValue>& rows, const char* field,
                                        const std::string& value) {
    std::vector<const JsonValue*> found;
    for (const JsonValue& row : rows) {
        const JsonValue* v = row.find(field);
        if (v != nullptr && v->is(Type::kString) && v->text == value) {
            found.push_back(&row);
        }
    }
    return found;
}

// A channel's subscriber as a row lists it: its pid and lag (nullopt for null).
using ExpectedSubscriber = std::pair<long long, std::optional<long long>>;

// What one row should say; nullopt for a null field.
struct ExpectedRow {
    std::string kind;
    std::optional<std::string> socket;
    std::optional<long long> pid;
    std::optional<long long> uid;
    std::optional<std::string> name;
    std::optional<long long> size;
    std::optional<bool> writable;
    std::vector<long long> holders;
    std::vector<long long> mappers;
    std::optional<std::vector<ExpectedSubscriber>> subscribers = std::nullopt;  // channels only
};

std::optional<std::string> text_of(const JsonValue& v) {
    return v.is(Type::kString) ? std::optional<std::string>(v.text) : std::nullopt;
}

std::optional<long long> number_of(const JsonValue& v) {
    return v.is(Type::kNumber) ? std::optional<long long>(v.number) : std::nullopt;
}

std::vector<long long> numbers_of(const JsonValue& v) {
    std::vector<long long> out;
    for (const JsonValue& item : v.items) {
        out.push_back(item.number);
    }
    return out;
}

// What /proc/PID/comm reads for a live process, without its newline.
std::optional<std::string> comm_of(long long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string line;
    if (!std::getline(in, line)) {
        return std::nullopt;
    }
    return line;
}

void expect_row(const JsonValue& row, const ExpectedRow& e, const std::string& what) {
    EXPECT_EQ(row.find("kind")->text, e.kind) << what;
    EXPECT_EQ(text_of(*row.find("socket")), e.socket) << what;
    EXPECT_EQ(number_of(*row.find("pid")), e.pid) << what;
    // The processes the tests start live while ls runs: their name reads the same.
    EXPECT_EQ(text_of(*row.find("command")), e.pid ? comm_of(*e.pid) : std::nullopt) << what;
    EXPECT_EQ(number_of(*row.find("uid")), e.uid) << what;
    EXPECT_EQ(text_of(*row.find("name")), e.name) << what;
    EXPECT_EQ(number_of(*row.find("size")), e.size) << what;
    const JsonValue& writable = *row.find("writable");
    EXPECT_EQ(writable.is(Type::kBool) ? std::optional<bool>(writable.boolean) : std::nullopt,
              e.writable)
        << what;
    EXPECT_EQ(numbers_of(*row.find("holders")), e.holders) << what;
    EXPECT_EQ(numbers_of(*row.find("mappers")), e.mappers) << what;
    const JsonValue& subscribers = *row.find("subscribers");
    std::optional<std::vector<ExpectedSubscriber>> listed;
    if (subscribers.is(Type::kArray)) {
        listed.emplace();
        for (const JsonValue& s : subscribers.items) {
            listed->emplace_back(s.find("pid")->number, number_of(*s.find("lag")));
        }
    }
    EXPECT_EQ(listed, e.subscribers) << what;
}

std::vector<long long> sorted_pids(std::vector<long long> pids) {
    std::sort(pids.begin(), pids.end());
    return pids;
}

// --- regions and servers ---------------------------------------------------------------------

// The served region's server, started with `zorvan-shm serve`, and the socket's directory.
class LsTest : public ::testing::Test {
  protected:
    void serve(const std::string& name, bool read_only) {
        std::vector<std::string> args = {"serve", "--socket", socket_, "--size",
                                         "64K",   "--name",   name};
        if (read_only) {
            args.push_back("--read-only");
        }
        server_ = std::make_unique<BackgroundCli>(args);
        ASSERT_NE(server_->wait_for_line("serving "), "") << "serve did not start; stderr:\n"
                                                          << server_->err();
    }

    TempDir dir_;
    const std::string socket_ = dir_.file("frames.sock");
    std::unique_ptr<BackgroundCli> server_;
};

enum class Setup { kServed, kServedReadOnly, kHeld, kHeldReadOnly, kMappedOnly };

struct RegionCase {
    const char* what;
    Setup setup;
    bool writable;
};

void PrintTo(const RegionCase& c, std::ostream* os) {
    *os << c.what;
}

class LsRegionTest : public LsTest, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(LsRegionTest, ListsTheRegionOnceWithItsServerAndEveryProcessThatHoldsOrMapsIt) {
    const RegionCase& c = GetParam();
    const std::string name = unique_name(c.what);
    const bool served = c.setup == Setup::kServed || c.setup == Setup::kServedReadOnly;
    const long long me = static_cast<long long>(geteuid());
    constexpr size_t kSize = 64 * 1024;
    ExpectedRow expected;
    std::unique_ptr<Holder> holder;
    if (served) {
        ASSERT_NO_FATAL_FAILURE(serve(name, c.setup == Setup::kServedReadOnly));
        // A client that attached holds the region too: it is listed with the server.
        holder = std::make_unique<Holder>(
            Holder::Plan{Holder::Way::kAttached, socket_, 0, "", std::nullopt, 0});
        ASSERT_TRUE(holder->ready());
        const std::vector<long long> both = sorted_pids({server_->pid(), holder->pid()});
        expected = {"server", socket_, server_->pid(), me, name, kSize, c.writable, both, both};
    } else {
        const Holder::Way way = c.setup == Setup::kHeld           ? Holder::Way::kHeld
                                : c.setup == Setup::kHeldReadOnly ? Holder::Way::kHeldReadOnly
                                                                  : Holder::Way::kMappedOnly;
        holder = std::make_unique<Holder>(Holder::Plan{way, name, kSize, "", std::nullopt, 0});
        ASSERT_TRUE(holder->ready());
        const std::vector<long long> one = {holder->pid()};
        expected = {"region", std::nullopt, std::nullopt, me, name, kSize, c.writable, one, one};
        if (c.setup == Setup::kMappedOnly) {
            expected.holders.clear();
            if (geteuid() != 0) {
                // Without a descriptor the facts come from /proc/PID/map_files, which only
                // root may open.
                expected.uid = std::nullopt;
                expected.size = std::nullopt;
                expected.writable = std::nullopt;
            }
        }
    }

    std::vector<JsonValue> rows;
    ASSERT_NO_FATAL_FAILURE(ls_json({}, rows));
    const auto named = rows_with(rows, "name", name);
    ASSERT_EQ(named.size(), 1U) << c.what << ": the region is listed once";
    expect_row(*named.front(), expected, c.what);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LsRegionTest,
    ::testing::Values(RegionCase{"served", Setup::kServed, true},
                      RegionCase{"served_read_only", Setup::kServedReadOnly, false},
                      RegionCase{"held_without_server", Setup::kHeld, true},
                      RegionCase{"held_read_only", Setup::kHeldReadOnly, false},
                      RegionCase{"mapped_descriptor_closed", Setup::kMappedOnly, true}));

// Nothing in /proc says which of a process's regions its server sends: the server is listed
// without a region, and no region goes missing.
TEST_F(LsTest, AServerWhoseProcessHoldsSeveralRegionsIsListedWithoutGuessingWhich) {
    const std::string name = unique_name("two");
    Holder holder({Holder::Way::kServesOneOfTwo, name, 4096, socket_, std::nullopt, 0});
    ASSERT_TRUE(holder.ready());
    std::vector<JsonValue> rows;
    ASSERT_NO_FATAL_FAILURE(ls_json({}, rows));
    const auto server = rows_with(rows, "socket", socket_);
    ASSERT_EQ(server.size(), 1U);
    expect_row(*server.front(),
               {"server",
                socket_,
                holder.pid(),
                static_cast<long long>(geteuid()),
                std::nullopt,
                std::nullopt,
                std::nullopt,
                {},
                {}},
               "server");
    for (const char* suffix : {"-a", "-b"}) {
        const auto region = rows_with(rows, "name", name + suffix);
        ASSERT_EQ(region.size(), 1U) << suffix;
        expect_row(*region.front(),
                   {"region",
                    std::nullopt,
                    std::nullopt,
                    static_cast<long long>(geteuid()),
                    name + suffix,
                    4096,
                    true,
                    {holder.pid()},
                    {holder.pid()}},
                   suffix);
    }
}

// Region names are whatever a process chose: the JSON stays valid and gives the name back; the
// table keeps one line per row.
struct NameCase {
    const char* what;
    std::string suffix;    // after the unique prefix
    std::string in_json;   // the suffix as the JSON reads back
    std::string in_table;  // the suffix as the table shows it
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.what;
}

class LsNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(LsNameTest, AnyRegionNameKeepsTheOutputWellFormed) {
    const NameCase& c = GetParam();
    const std::string prefix = unique_name("name-");
    Holder holder({Holder::Way::kHeld, prefix + c.suffix, 4096, "", std::nullopt, 0});
    ASSERT_TRUE(holder.ready()) << c.what;
    std::vector<JsonValue> rows;
    ASSERT_NO_FATAL_FAILURE(ls_json({}, rows)) << c.what;
    EXPECT_EQ(rows_with(rows, "name", prefix + c.in_json).size(), 1U) << c.what;

    const CliResult table = run_cli({"ls"});
    ASSERT_TRUE(table.exited_with(0)) << describe(table);
    const std::string pid = std::to_string(holder.pid());
    size_t lines = 0;
    for (const std::string& line : zorvan_test::split_lines(table.out)) {
        if (line.find(prefix) != std::string::npos) {
            ++lines;
            EXPECT_NE(line.find(" " + prefix + c.in_table + " "), std::string::npos) << line;
            EXPECT_NE(line.find(" " + pid + " "), std::string::npos) << line;
        }
    }
    EXPECT_EQ(lines, 1U) << c.what << ":\n" << table.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LsNameTest,
    ::testing::Values(NameCase{"quote_and_backslash", "q\"b\\", "q\"b\\", "q\"b\\\\"},
                      NameCase{"control_characters", "t\tn\nx", "t\tn\nx", "t\\tn\\nx"},
                      NameCase{"utf8", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
                      NameCase{"not_utf8", "bad\xff", "bad\xef\xbf\xbd", "bad\\xff"},
                      // CSI as UTF-8 and as a lone byte, and a right-to-left override.
                      NameCase{"c1_and_bidi_controls", "c\xc2\x9b\x9b\xe2\x80\xae",
                               "c\xc2\x9b\xef\xbf\xbd\xe2\x80\xae", "c\\u009b\\x9b\\u202e"},
                      NameCase{"slash", "a/b", "a/b", "a/b"}));

// The table's line for `socket`; "" when there is none.
std::string table_line(const std::string& table, const std::string& socket) {
    for (const std::string& line : zorvan_test::split_lines(table)) {
        if (line.find(" " + socket + " ") != std::string::npos) {
            return line;
        }
    }
    return "";
}

// The default output: a header and one line per row, each column starting where its header
// does.
TEST_F(LsTest, TheTableAlignsItsColumnsUnderTheHeader) {
    const std::string name = unique_name("table");
    ASSERT_NO_FATAL_FAILURE(serve(name, false));
    const CliResult r = run_cli({"ls"});
    ASSERT_TRUE(r.exited_with(0)) << describe(r);
    const auto lines = zorvan_test::split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    const std::string& header = lines.front();
    const std::vector<std::string> titles = {"KIND",     "SOCKET",  "PID",     "COMMAND",
                                             "UID",      "NAME",    "SIZE",    "WRITABLE",
                                             "SEALS",    "HOLDERS", "MAPPERS", "SUBSCRIBERS"};
    std::vector<size_t> starts;
    for (const std::string& t : titles) {
        starts.push_back(header.find(t));
        ASSERT_NE(starts.back(), std::string::npos) << header;
    }
    ASSERT_TRUE(std::is_sorted(starts.begin(), starts.end())) << header;

    const std::string pid = std::to_string(server_->pid());
    const std::vector<std::string> expected = {"server", socket_, pid,   "zorvan-shm",
                                               std::to_string(geteuid()), name, "65536", "yes",
                                               "",       pid,     pid,   "-"};
    size_t matches = 0;
    for (const std::string& line : lines) {
        if (line.find(" " + socket_ + " ") == std::string::npos) {
            continue;
        }
        ++matches;
        for (size_t col = 0; col < titles.size(); ++col) {
            const size_t end = col + 1 < starts.size() ? starts[col + 1] : line.size();
            ASSERT_LE(starts[col], line.size()) << line;
            std::string cell = line.substr(starts[col], end - starts[col]);
            EXPECT_NE(cell[0], ' ') << titles[col] << " does not start under its header:\n"
                                    << header << line;
            cell.erase(cell.find_last_not_of(" \n") + 1);
            if (titles[col] == "SEALS") {
                // A mapped region's size is sealed; other seals depend on the kernel.
                EXPECT_NE(cell.find("shrink,grow"), std::string::npos) << cell;
            } else {
                EXPECT_EQ(cell, expected[col]) << titles[col] << " in:\n" << header << line;
            }
        }
    }
    EXPECT_EQ(matches, 1U) << r.out;
}

TEST_F(LsTest, NoHeadersLeavesOutOnlyTheHeaderLine) {
    const std::string name = unique_name("noheaders");
    ASSERT_NO_FATAL_FAILURE(serve(name, false));
    const CliResult r = run_cli({"ls", "--no-headers"});
    ASSERT_TRUE(r.exited_with(0)) << describe(r);
    const auto lines = zorvan_test::split_lines(r.out);
    size_t servers = 0;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("KIND"), std::string::npos) << r.out;
        EXPECT_EQ(line.find("SUBSCRIBERS"), std::string::npos) << r.out;
        servers += line.find(" " + socket_ + " ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(servers, 1U) << r.out;
}

// A process names itself: the name is escaped in the table as names and paths are, and given
// back exactly in the JSON.
TEST_F(LsTest, TheCommandOfAServerIsItsProcessNameEscapedInTheTable) {
    const std::string name = unique_name("comm");
    const std::string command = "z\tz\x1b[1m";
    Holder holder({Holder::Way::kServesAsCommand, name, 4096, socket_, std::nullopt, 0, "",
                   command});
    ASSERT_TRUE(holder.ready());
    std::vector<JsonValue> rows;
    ASSERT_NO_FATAL_FAILURE(ls_json({}, rows));
    const auto server = rows_with(rows, "socket", socket_);
    ASSERT_EQ(server.size(), 1U);
    EXPECT_EQ(text_of(*server.front()->find("command")), command);

    const CliResult table = run_cli({"ls"});
    ASSERT_TRUE(table.exited_with(0)) << describe(table);
    const std::string line = table_line(table.out, socket_);
    EXPECT_NE(line.find(" " + std::to_string(holder.pid()) + " "), std::string::npos) << line;
    EXPECT_NE(line.find(" z\\tz\\x1b[1m "), std::string::npos) << line;
}

// --- channels --------------------------------------------------------------------------------

// A channel served by `zorvan-shm pub`, with three subscribers: one of this process that never
// reads, a `zorvan-shm sub` that has read everything, and one that ended after reading. The
// ring is one row of kind channel; the control blocks are no rows of their own; only live
// subscribers are listed, each with how far behind it is.
TEST_F(LsTest, AChannelIsListedWithItsLiveSubscribersAndHowFarBehindEachIs) {
    const std::string name = unique_name("channel");
    BackgroundCli pub({"pub", "--socket", socket_, "--name", name}, true);
    ASSERT_NE(pub.wait_for_line("serving channel "), "") << pub.err();
    const auto lagging = Zorvan::IPC::Subscriber::attach(socket_);
    ASSERT_NE(lagging, nullptr) << std::strerror(errno);
    BackgroundCli counted({"sub", "--socket", socket_, "--count", "3"});
    auto reader =
        std::make_unique<BackgroundCli>(std::vector<std::string>{"sub", "--socket", socket_});
    ASSERT_TRUE(zorvan_cli_test::wait_until_subscribed(counted.pid(), name));
    ASSERT_TRUE(zorvan_cli_test::wait_until_subscribed(reader->pid(), name));
    ASSERT_TRUE(pub.feed("one\ntwo\nthree\n"));
    // Once both have printed the last message, all three are published and read by them.
    ASSERT_EQ(counted.wait_exit(), 0) << counted.err();
    ASSERT_EQ(reader->wait_for_line("three"), "three") << reader->err();

    const long long me = getpid();
    const long long reader_pid = reader->pid();
    const std::vector<long long> users = sorted_pids({pub.pid(), me, reader_pid});
    std::vector<ExpectedSubscriber> live = {{me, 3}, {reader_pid, 0}};
    std::sort(live.begin(), live.end());
    std::vector<JsonValue> rows;
    ASSERT_NO_FATAL_FAILURE(ls_json({}, rows));
    const auto found = rows_with(rows, "name", name);
    ASSERT_EQ(found.size(), 1U) << "the channel is one row";
    const JsonValue& row = *found.front();
    EXPECT_EQ(row.find("kind")->text, "channel");
    EXPECT_EQ(text_of(*row.find("socket")), socket_);
    EXPECT_EQ(number_of(*row.find("pid")), pub.pid());
    EXPECT_EQ(number_of(*row.find("uid")), static_cast<long long>(geteuid()));
    ASSERT_TRUE(row.find("size")->is(Type::kNumber));
    EXPECT_GT(row.find("size")->number, 0);
    // Made read-only for everyone but its publisher.
    ASSERT_TRUE(row.find("writable")->is(Type::kBool));
    EXPECT_FALSE(row.find("writable")->boolean);
    EXPECT_EQ(numbers_of(*row.find("holders")), users);
    EXPECT_EQ(numbers_of(*row.find("mappers")), users);
    std::vector<ExpectedSubscriber> listed;
    for (const JsonValue& s : row.find("subscribers")->items) {
        listed.emplace_back(s.find("pid")->number, number_of(*s.find("lag")));
    }
    EXPECT_EQ(listed, live);
    EXPECT_EQ(rows_with(rows, "name", name + ".subscriber").size(), 0U)
        << "control blocks are listed as regions";

    const CliResult table = run_cli({"ls"});
    ASSERT_TRUE(table.exited_with(0)) << describe(table);
    const std::string line = table_line(table.out, socket_);
    EXPECT_EQ(line.rfind("channel ", 0), 0U) << table.out;
    EXPECT_NE(line.find(" " + name + " "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.find_last_not_of(" \n")), "2\n") << line;

    // A subscriber killed is no longer live, though the publisher still holds its block until
    // it next looks.
    reader.reset();
    ASSERT_NO_FATAL_FAILURE(ls_json({}, rows));
    const auto after = rows_with(rows, "name", name);
    ASSERT_EQ(after.size(), 1U);
    listed.clear();
    for (const JsonValue& s : after.front()->find("subscribers")->items) {
        listed.emplace_back(s.find("pid")->number, number_of(*s.find("lag")));
    }
    EXPECT_EQ(listed, (std::vector<ExpectedSubscriber>{{me, 3}}));

    pub.close_stdin();
    EXPECT_EQ(pub.wait_exit(), 0) << pub.err();
}

// A channel whose publisher (this process) does not serve it: a row of kind channel without a
// socket, its pid the publisher's, no subscribers yet.
TEST(LsChannelTest, AChannelNotServedIsListedWithItsPublisher) {
    const std::string name = unique_name("unserved");
    const auto publisher = Zorvan::IPC::Publisher::create(name);
    ASSERT_NE(publisher, nullptr) << std::strerror(errno);
    std::vector<JsonValue> rows;
    ASSERT_NO_FATAL_FAILURE(ls_json({}, rows));
    const auto found = rows_with(rows, "name", name);
    ASSERT_EQ(found.size(), 1U);
    const long long me = getpid();
    expect_row(*found.front(),
               {"channel",
                std::nullopt,
                me,
                static_cast<long long>(geteuid()),
                name,
                number_of(*found.front()->find("size")),
                false,
                {me},
                {me},
                std::vector<ExpectedSubscriber>{}},
               "unserved channel");
    EXPECT_TRUE(found.front()->find("size")->is(Type::kNumber));
}

// Regions whose first bytes only look like a channel's are what they are: regions. ls reads
// the header into a copy and checks every field before it believes any. The one header that
// holds together (and fits its region) shows that the others are refused for what they break.
struct ForgedCase {
    const char* what;
    std::string start;  // the region's first bytes
    size_t size;
    bool channel;  // listed as a channel
};

void PrintTo(const ForgedCase& c, std::ostream* os) {
    *os << c.what;
}

class LsForgedChannelTest : public ::testing::TestWithParam<ForgedCase> {};

TEST_P(LsForgedChannelTest, ARegionIsAChannelOnlyWhenItsHeaderHoldsTogether) {
    const ForgedCase& c = GetParam();
    const std::string name = unique_name(c.what);
    Holder holder({Holder::Way::kHeldStartingWith, name, c.size, "", std::nullopt, 0, c.start});
    ASSERT_TRUE(holder.ready()) << c.what;
    std::vector<JsonValue> rows;
    ASSERT_NO_FATAL_FAILURE(ls_json({}, rows));
    const auto found = rows_with(rows, "name", name);
    ASSERT_EQ(found.size(), 1U) << c.what;
    const std::vector<long long> one = {holder.pid()};
    const long long me = geteuid();
    const long long size = static_cast<long long>(c.size);
    ExpectedRow expected = {"region", std::nullopt, std::nullopt, me, name, size, true, one, one};
    if (c.channel) {
        // The holder maps it writable, as a publisher does.
        expected.kind = "channel";
        expected.pid = holder.pid();
        expected.subscribers.emplace();
    }
    expect_row(*found.front(), expected, c.what);
}

// `bytes` little-endian bytes of `value`.
std::string le(unsigned long long value, size_t bytes) {
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        out += static_cast<char>(value >> (8 * i) & 0xff);
    }
    return out;
}

// A ring's header for messages of 64 bytes, 1 slot, 1 subscriber at most, version `version`,
// its region `region_size` bytes: "ZCH1", then version, overflow, max_subscribers,
// message_size, capacity, slot_count (1 + 1 + 1), slot_stride, ring_offset (the 192-byte
// header), slots_offset (after one 16-byte ring entry, rounded up to 64), region_size. The
// count of messages and the closed flag stay 0.
std::string ring_header(unsigned version, unsigned long long region_size) {
    return le(0x5a434831, 4) + le(version, 4) + le(0, 4) + le(1, 4) + le(64, 8) + le(1, 8) +
           le(3, 8) + le(64, 8) + le(192, 8) + le(256, 8) + le(region_size, 8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LsForgedChannelTest,
    ::testing::Values(
        ForgedCase{"header_that_holds_together", ring_header(2, 448), 4096, true},
        // What a publisher of the layout before this one writes.
        ForgedCase{"another_version", ring_header(1, 448), 4096, false},
        ForgedCase{"region_size_not_the_layouts", ring_header(2, 1ull << 40), 4096, false},
        // The layout is whole, but the region is shorter than it says.
        ForgedCase{"larger_than_the_file", ring_header(2, 448), 256, false},
        // Shorter than a header: nothing past the file is read.
        ForgedCase{"shorter_than_a_header", ring_header(2, 448).substr(0, 16), 16, false},
        // Message size, capacity and the rest 0: no layout has them.
        ForgedCase{"magic_and_version_only", ring_header(2, 448).substr(0, 8), 4096, false}),
    [](const auto& info) { return std::string(info.param.what); });

// --- stale sockets -------------------------------------------------------------------------

// Binds a socket of `type` at `path`; listens when asked. The descriptor, or -1.
int bind_socket(const std::string& path, int type, bool listening) {
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
        (listening && listen(fd, 1) < 0)) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

TEST_F(LsTest, ListsTheSocketFilesOfADirectoryThatNothingAnswersBehind) {
    ASSERT_NO_FATAL_FAILURE(serve(unique_name("live"), false));
    // Left by a server that ended without removing it.
    const int gone = bind_socket(dir_.file("killed.sock"), SOCK_STREAM, true);
    ASSERT_GE(gone, 0) << std::strerror(errno);
    close(gone);
    // Bound but never listening: a connect is refused, as at a stale file.
    const int unlistened = bind_socket(dir_.file("unlistened.sock"), SOCK_STREAM, false);
    ASSERT_GE(unlistened, 0) << std::strerror(errno);
    // Datagram sockets never listen, yet someone receives there.
    const int datagram = bind_socket(dir_.file("datagram.sock"), SOCK_DGRAM, false);
    ASSERT_GE(datagram, 0) << std::strerror(errno);
    // Neither a file nor a symlink to a stale socket is a socket file.
    const int plain = open(dir_.file("plain").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(plain, 0) << std::strerror(errno);
    close(plain);
    ASSERT_EQ(symlink(dir_.file("killed.sock").c_str(), dir_.file("link.sock").c_str()), 0);

    std::vector<JsonValue> rows;
    ASSERT_NO_FATAL_FAILURE(ls_json({dir_.path() + "/"}, rows));
    close(unlistened);
    close(datagram);
    std::vector<std::string> stale;
    for (const JsonValue& row : rows) {
        if (row.find("kind")->text == "stale") {
            stale.push_back(row.find("socket")->text);
        }
    }
    std::sort(stale.begin(), stale.end());
    EXPECT_EQ(stale,
              (std::vector<std::string>{dir_.file("killed.sock"), dir_.file("unlistened.sock")}));
    const auto killed = rows_with(rows, "socket", dir_.file("killed.sock"));
    ASSERT_EQ(killed.size(), 1U);
    expect_row(*killed.front(),
               {"stale",
                dir_.file("killed.sock"),
                std::nullopt,
                static_cast<long long>(geteuid()),
                std::nullopt,
                std::nullopt,
                std::nullopt,
                {},
                {}},
               "killed.sock");
    const auto live = rows_with(rows, "socket", socket_);
    ASSERT_EQ(live.size(), 1U);
    EXPECT_EQ(live.front()->find("kind")->text, "server");
}

struct MissingDirCase {
    const char* what;
    std::string name;   // in the test's directory
    std::string shown;  // as the line on stderr gives it
};

void PrintTo(const MissingDirCase& c, std::ostream* os) {
    *os << c.what;
}

class LsMissingDirTest : public LsTest, public ::testing::WithParamInterface<MissingDirCase> {};

// The line that says so gives the DIR escaped, as every name and path is printed.
TEST_P(LsMissingDirTest, ADirectoryThatCannotBeReadFailsTheCommandButNotTheList) {
    const MissingDirCase& c = GetParam();
    const CliResult r = run_cli({"ls", "--json", dir_.file(c.name)});
    EXPECT_TRUE(r.exited_with(1)) << describe(r);
    // A line for processes that could not be read may follow.
    EXPECT_EQ(r.err.rfind("zorvan-shm: cannot read " + dir_.file(c.shown) +
                              ": No such file or directory\n",
                          0),
              0U)
        << c.what << ": " << r.err;
    std::string error;
    const auto doc = zorvan_cli_test::parse_json(r.out, error);
    ASSERT_TRUE(doc) << error << " in:\n" << r.out;
    EXPECT_TRUE(doc->is(Type::kArray));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LsMissingDirTest,
    ::testing::Values(MissingDirCase{"plain", "missing", "missing"},
                      MissingDirCase{"line_break", "x\nzorvan-shm: forged",
                                     "x\\nzorvan-shm: forged"},
                      // CSI as UTF-8 and as a lone byte, and a right-to-left override.
                      MissingDirCase{"c1_and_bidi_controls", "c\xc2\x9b\x9b\xe2\x80\xae",
                                     "c\\u009b\\x9b\\u202e"}));

// --- usage -----------------------------------------------------------------------------------

struct LsUsageCase {
    const char* what;
    std::vector<std::string> args;
    const char* hint;
};

void PrintTo(const LsUsageCase& c, std::ostream* os) {
    *os << c.what;
}

class LsUsageTest : public ::testing::TestWithParam<LsUsageCase> {};

TEST_P(LsUsageTest, BadUsageExitsTwoWithAOneLineHint) {
    const LsUsageCase& c = GetParam();
    std::vector<std::string> args = {"ls"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = run_cli(args);
    EXPECT_TRUE(r.exited_with(2)) << c.what << ": " << describe(r);
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.rfind("zorvan-shm ls: ", 0), 0U) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.hint), std::string::npos) << c.what << ": " << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LsUsageTest,
    ::testing::Values(LsUsageCase{"unknown_option", {"--socket", "/tmp/s"}, "unknown option"},
                      LsUsageCase{"flag_with_a_value", {"--json=yes"}, "takes no value"},
                      LsUsageCase{"flag_twice", {"--all", "/tmp", "--all"}, "given twice"},
                      LsUsageCase{"short_option", {"-a"}, "unexpected argument '-a'"},
                      LsUsageCase{"empty_dir", {"--", ""}, "a DIR cannot be empty"}));

// --- other users -----------------------------------------------------------------------------

// The test's second user, made with useradd(8) when it does not exist yet.
std::optional<std::pair<uid_t, gid_t>> peer_user(std::string& why) {
    if (getpwnam(kPeerUser) == nullptr) {
        const std::string command = std::string("useradd --system --no-create-home ") +
                                    "--shell /usr/sbin/nologin " + kPeerUser + " 2>&1";
        if (std::system(command.c_str()) != 0 && getpwnam(kPeerUser) == nullptr) {
            why = "useradd could not make the user " + std::string(kPeerUser);
            return std::nullopt;
        }
    }
    const passwd* pw = getpwnam(kPeerUser);
    if (pw == nullptr) {
        why = std::string("no user ") + kPeerUser + " after useradd";
        return std::nullopt;
    }
    return std::make_pair(pw->pw_uid, pw->pw_gid);
}

class LsOtherUserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a process as a second user";
        }
        std::string why;
        peer_ = peer_user(why);
        if (!peer_) {
            GTEST_SKIP() << why;
        }
    }

    std::optional<std::pair<uid_t, gid_t>> peer_;
};

TEST_F(LsOtherUserTest, AnotherUsersRegionIsListedOnlyWithAll) {
    const std::string theirs = unique_name("peer");
    const std::string mine = unique_name("root");
    Holder peer({Holder::Way::kHeld, theirs, 4096, "", peer_->first, peer_->second});
    Holder own({Holder::Way::kHeld, mine, 4096, "", std::nullopt, 0});
    ASSERT_TRUE(peer.ready());
    ASSERT_TRUE(own.ready());
    const ExpectedRow their_row = {
        "region", std::nullopt, std::nullopt, static_cast<long long>(peer_->first), theirs, 4096,
        true,     {peer.pid()}, {peer.pid()}};

    std::vector<JsonValue> rows;
    ASSERT_NO_FATAL_FAILURE(ls_json({}, rows));
    EXPECT_EQ(rows_with(rows, "name", theirs).size(), 0U) << "listed without --all";
    EXPECT_EQ(rows_with(rows, "name", mine).size(), 1U);

    ASSERT_NO_FATAL_FAILURE(ls_json({"--all"}, rows));
    const auto found = rows_with(rows, "name", theirs);
    ASSERT_EQ(found.size(), 1U);
    expect_row(*found.front(), their_row, "root with --all");
    EXPECT_EQ(rows_with(rows, "name", mine).size(), 1U);
}

// The descriptor numbers of process `pid` whose /proc link reads `target`.
std::vector<int> fds_linked_to(pid_t pid, const std::string& target) {
    std::vector<int> found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 64; ++fd) {
        char link[4096];
        const ssize_t n = readlink((dir + std::to_string(fd)).c_str(), link, sizeof(link));
        if (n >= 0 && std::string(link, static_cast<size_t>(n)) == target) {
            found.push_back(fd);
        }
    }
    return found;
}

// Another user's process holds a FIFO that nobody writes, under a name that /proc shows as a
// region's. Opening it for reading would wait for a writer for ever; ls leaves it out (it is
// no region), ends, and still lists the regions beside it. Without that, run_cli's limit ends
// ls and the test fails.
TEST_F(LsOtherUserTest, AFifoNamedLikeARegionNeitherStallsTheListNorShowsInIt) {
    const std::string fake = unique_name("fifo");
    const std::string real = unique_name("real");
    Holder fifo({Holder::Way::kFifoNamedLikeARegion, fake, 0, "", peer_->first, peer_->second});
    if (fifo.unsupported()) {
        GTEST_SKIP() << "this system lets no process mount a tmpfs in a namespace of its own";
    }
    ASSERT_TRUE(fifo.ready());
    // What ls reads of it is what it reads of a region.
    ASSERT_EQ(fds_linked_to(fifo.pid(), region_link(fake)).size(), 1U);
    Holder region({Holder::Way::kHeld, real, 4096, "", peer_->first, peer_->second});
    ASSERT_TRUE(region.ready());

    std::vector<JsonValue> rows;
    CliResult r;
    ASSERT_NO_FATAL_FAILURE(ls_json({"--all"}, rows, &r));
    EXPECT_EQ(rows_with(rows, "name", fake).size(), 0U) << r.out;
    const auto found = rows_with(rows, "name", real);
    ASSERT_EQ(found.size(), 1U) << r.out;
    expect_row(*found.front(),
               {"region", std::nullopt, std::nullopt, static_cast<long long>(peer_->first), real,
                4096, true, {region.pid()}, {region.pid()}},
               "the region beside the FIFO");
}

TEST_F(LsOtherUserTest, AUserWithoutRightsSeesOwnRegionsAndIsToldHowManyProcessesWereHidden) {
    if (!zorvan_cli_test::can_run_as_another_user()) {
        GTEST_SKIP() << "needs setpriv(1) to run the tool as the second user";
    }
    const CliResult probe = run_cli_as(peer_->first, peer_->second, {"--version"});
    if (!probe.exited_with(0)) {
        GTEST_SKIP() << "user " << kPeerUser << " cannot run the tool where the build put it ("
                     << zorvan_cli_test::cli_path() << "): " << describe(probe);
    }
    const std::string theirs = unique_name("peer");
    const std::string mine = unique_name("root");
    Holder peer({Holder::Way::kHeld, theirs, 4096, "", peer_->first, peer_->second});
    Holder own({Holder::Way::kHeld, mine, 4096, "", std::nullopt, 0});
    ASSERT_TRUE(peer.ready());
    ASSERT_TRUE(own.ready());

    for (const bool all : {false, true}) {
        const std::string what = all ? "with --all" : "without --all";
        std::vector<JsonValue> rows;
        CliResult r;
        ASSERT_NO_FATAL_FAILURE(
            ls_json(all ? std::vector<std::string>{"--all"} : std::vector<std::string>{}, rows, &r,
                    *peer_));
        EXPECT_EQ(rows_with(rows, "name", theirs).size(), 1U) << what;
        EXPECT_EQ(rows_with(rows, "name", mine).size(), 0U) << what;
        // Root's processes are in scope only with --all, and then cannot be read.
        const std::string suffix =
            " processes could not be read; their regions and servers are not listed\n";
        const size_t at = r.err.find(suffix);
        if (!all) {
            EXPECT_EQ(at, std::string::npos) << what << ": " << r.err;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << what << ": " << r.err;
        const size_t start = r.err.rfind("zorvan-shm: ", at);
        ASSERT_NE(start, std::string::npos) << r.err;
        const std::string count = r.err.substr(start + 12, at - start - 12);
        EXPECT_GT(std::stol(count), 1) << r.err;

        // With -v, a line for each of them says which and why.
        CliResult verbose;
        ASSERT_NO_FATAL_FAILURE(ls_json({"--all", "-v"}, rows, &verbose, *peer_));
        long reasons = 0;
        for (const std::string& line : zorvan_test::split_lines(verbose.err)) {
            if (line.rfind("zorvan-shm: cannot read process ", 0) == 0) {
                ++reasons;
                EXPECT_NE(line.find(": Permission denied"), std::string::npos) << line;
            }
        }
        const size_t counted = verbose.err.find(suffix);
        ASSERT_NE(counted, std::string::npos) << verbose.err;
        const size_t counted_start = verbose.err.rfind("zorvan-shm: ", counted);
        ASSERT_NE(counted_start, std::string::npos) << verbose.err;
        EXPECT_EQ(reasons, std::stol(verbose.err.substr(counted_start + 12,
                                                        counted - counted_start - 12)))
            << verbose.err;
        EXPECT_EQ(r.err.find("cannot read process"), std::string::npos) << "without -v: " << r.err;
    }
}

}  // namespace
