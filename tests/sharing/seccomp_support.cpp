/*
 * Builds classic BPF seccomp filters from FilterRules, installs them, and answers the calls they
 * stop. install_filter turns each enabled flag into a Rule, build lays the rules out as
 * consecutive blocks behind an architecture check, and the program is installed after no_new_privs
 * is set. When watch_stat asks for user notification, the kernel returns a listener descriptor.
 * supervise polls that descriptor, runs the callback for each held call, then lets the call
 * continue.
 */
#include "seccomp_support.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace zorvan_sharing {
namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "seccomp filters of the tests: unknown architecture"
#endif

constexpr int kSoPassRights = 83;

struct Rule {
    long nr;
    std::vector<std::pair<int, unsigned>> args;  // argument index, its low 32 bits
    unsigned action;
};

sock_filter stmt(unsigned short code, unsigned k) {
    return sock_filter{code, 0, 0, k};
}

sock_filter jump(unsigned short code, unsigned k, unsigned char jt, unsigned char jf) {
    return sock_filter{code, jt, jf, k};
}

// The rule compares one 32-bit word, loaded from the start of argument `index` in seccomp_data.
unsigned arg_offset(int index) {
    return static_cast<unsigned>(offsetof(seccomp_data, args) + index * sizeof(uint64_t));
}

// One block per rule: when the call and its arguments match, the rule's action; else on to the
// next block. Anything no rule matches is allowed.
std::vector<sock_filter> build(const std::vector<Rule>& rules) {
    std::vector<sock_filter> prog;
    prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // A matching architecture skips the next instruction. Any other architecture falls through to
    // an unconditional allow, so no rule applies to it.
    prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    prog.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    for (const Rule& rule : rules) {
        // Each block has a load and a jump for the call number, two per argument, and one return.
        // The two-argument setsockopt rule takes 2 + 4 + 1 = 7 instructions.
        const size_t length = 2 + 2 * rule.args.size() + 1;
        const size_t start = prog.size();
        const size_t next = start + length;
        prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        // BPF jump offsets count from the instruction after the jump. prog.size() is read before
        // the push, so it is this jump's own index. With start 3 and next 10, the jump sits at 4
        // and jf = 10 - 5 = 5.
        prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(rule.nr), 0,
                            static_cast<unsigned char>(next - (prog.size() + 1))));
        for (const auto& arg : rule.args) {
            prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, arg_offset(arg.first)));
            prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, arg.second, 0,
                                static_cast<unsigned char>(next - (prog.size() + 1))));
        }
        // This return is reached only when the call number and every listed argument matched.
        prog.push_back(stmt(BPF_RET | BPF_K, rule.action));
    }
    prog.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return prog;
}

}  // namespace

int install_filter(const FilterRules& rules) {
    std::vector<Rule> list;
    if (rules.refuse_unshare) {
        list.push_back({SYS_unshare, {}, SECCOMP_RET_ERRNO | EPERM});
    }
    if (rules.hide_passrights) {
        list.push_back({SYS_setsockopt,
                        {{1, static_cast<unsigned>(SOL_SOCKET)}, {2, kSoPassRights}},
                        SECCOMP_RET_ERRNO | ENOPROTOOPT});
    }
    if (rules.watch_stat) {
        list.push_back({SYS_newfstatat, {}, SECCOMP_RET_USER_NOTIF});
    }
    std::vector<sock_filter> prog = build(list);
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return -1;
    }
    const unsigned flags = rules.watch_stat ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
    const long rc = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &fprog);
    // With SECCOMP_FILTER_FLAG_NEW_LISTENER, rc is the listener descriptor; otherwise it is 0.
    return rc < 0 ? -1 : static_cast<int>(rc);
}

bool supervise(int listener, const std::function<void()>& before_continue) {
    for (;;) {
        pollfd pfd{listener, POLLIN, 0};
        if (poll(&pfd, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if ((pfd.revents & POLLIN) == 0) {
            // Hangup without input means no process is left to stop a call.
            return (pfd.revents & POLLHUP) != 0;  // every filtered process has ended
        }
        seccomp_notif request;
        std::memset(&request, 0, sizeof(request));
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) < 0) {
            if (errno == EINTR || errno == ENOENT) {
                continue;  // the caller went away meanwhile
            }
            return false;
        }
        before_continue();
        seccomp_notif_resp response;
        std::memset(&response, 0, sizeof(response));
        response.id = request.id;
        // CONTINUE lets the kernel run the held call only after before_continue has returned.
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) < 0 && errno != ENOENT) {
            return false;
        }
    }
}

}  // namespace zorvan_sharing
