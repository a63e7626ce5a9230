// Rights a region has given up stay given up, and no holder takes a right from the others:
// a second holder in another process, as the same user or as another one, edits the memfd
// (its mode, its extended attributes) and the region's rights stay what set_prot made them.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "backend/ashmem_device.h"
#include "driver_probe.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using zorvan_test::StdoutCapture;
namespace platform = Zorvan::platform;

constexpr int kAll = PROT_READ | PROT_WRITE | PROT_EXEC;
constexpr char kSecondUser[] = "zorvan-rights";

// The second user's ids, made with useradd the first time; false when that cannot be done.
bool second_user(uid_t& uid, gid_t& gid) {
    if (geteuid() != 0) {
        return false;
    }
    passwd* pw = getpwnam(kSecondUser);
    if (pw == nullptr) {
        const std::string cmd = std::string(
                                    "useradd --system --no-create-home --shell "
                                    "/usr/sbin/nologin ") +
                                kSecondUser + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0 || (pw = getpwnam(kSecondUser)) == nullptr) {
            return false;
        }
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return true;
}

// What a second holder tries on its descriptor of the region.
using Attempt = std::function<void(int fd)>;

struct HolderCase {
    const char* label;
    bool other_user;  // runs as the second user, not as the creator's
    bool read_only;   // holds a descriptor opened O_RDONLY
};

void PrintTo(const HolderCase& c, std::ostream* os) {
    *os << c.label;
}

class SecondHolderTest : public zorvan_test::FdLeakTest,
                         public ::testing::WithParamInterface<HolderCase> {
  protected:
    void SetUp() override {
        FdLeakTest::SetUp();
        if (platform::ashmem_device_present()) {
            GTEST_SKIP() << "the device keeps the rights itself";
        }
        if (GetParam().other_user && !second_user(uid_, gid_)) {
            GTEST_SKIP() << "needs root (and useradd) to act as a second user";
        }
        creator_.reset(AndroidAshmem::create_ashmem("rights", 4096));
        ASSERT_NE(creator_, nullptr);
    }

    void TearDown() override {
        creator_.reset();
        FdLeakTest::TearDown();
    }

    int fd() const { return creator_->get_shm_info().shm_fd; }

    // Runs `attempt` in a forked child holding the region as the case says; true when the child
    // ran it to the end.
    bool second_holder(const Attempt& attempt) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            int held = fd();
            if (GetParam().read_only) {
                const std::string path = "/proc/self/fd/" + std::to_string(fd());
                held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (held < 0) {
                    _exit(3);
                }
                close(fd());
            }
            if (GetParam().other_user &&
                (setgroups(0, nullptr) < 0 || setresgid(gid_, gid_, gid_) < 0 ||
                 setresuid(uid_, uid_, uid_) < 0)) {
                _exit(4);
            }
            attempt(held);
            _exit(0);
        }
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

    // A new attachment of the region, as a third holder would make it.
    std::unique_ptr<AndroidAshmem> third_holder() {
        StdoutCapture quiet;
        const int dup = fcntl(fd(), F_DUPFD_CLOEXEC, 0);
        std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::attach_ashmem(dup));
        if (!shm) {
            close(dup);
        }
        return shm;
    }

    // 0 when the library maps the region with `prot`, else the errno of the refusal.
    int maps_with(int prot) {
        errno = 0;
        void* p = platform::ashmem_mmap(4096, prot, MAP_SHARED, fd(), 0);
        if (p == MAP_FAILED) {
            return errno;
        }
        munmap(p, 4096);
        return 0;
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::unique_ptr<AndroidAshmem> creator_;
};

// The exec right, once given up, does not come back: not by setting the mode's exec bits
// again, not by removing or rewriting any attribute, not through the library.
TEST_P(SecondHolderTest, CannotBringTheExecRightBack) {
    {
        StdoutCapture quiet;
        ASSERT_EQ(creator_->set_prot(PROT_READ | PROT_WRITE), 0);
    }
    ASSERT_TRUE(second_holder([](int fd) {
        fchmod(fd, 0777);
        fchmod(fd, 0755);
        for (const char* name : {"user.ashmem.no_exec", "user.ashmem.no_read"}) {
            fremovexattr(fd, name);
        }
        platform::ashmem_ioctl(fd, platform::kAshmemSetProtMask, kAll);
        AndroidAshmem* shm = AndroidAshmem::attach_ashmem(fd);
        if (shm != nullptr) {
            shm->set_prot(kAll);
        }
    }));

    EXPECT_EQ(zorvan_test::driver_prot_mask(fd()), PROT_READ | PROT_WRITE);
    EXPECT_EQ(maps_with(PROT_READ | PROT_EXEC), EPERM);
    struct stat st;
    ASSERT_EQ(fstat(fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u) << "the kernel shows an exec bit again";
    StdoutCapture quiet;
    errno = 0;
    EXPECT_EQ(creator_->set_prot(kAll), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Attributes a holder sets in the names the library once used take no right from anyone: a
// later attachment maps the region read-write, and the mask keeps every right.
TEST_P(SecondHolderTest, CannotTakeARightFromOthersByAnAttribute) {
    // Every right, PROT_EXEC included unless the system forbids executable memfds.
    const int mask = zorvan_test::driver_prot_mask(fd());
    ASSERT_EQ(mask & (PROT_READ | PROT_WRITE), PROT_READ | PROT_WRITE);
    ASSERT_TRUE(second_holder([](int fd) {
        for (const char* name : {"user.ashmem.no_read", "user.ashmem.no_exec"}) {
            fsetxattr(fd, name, "", 0, 0);
            fsetxattr(fd, name, "1", 1, 0);
        }
    }));

    EXPECT_EQ(zorvan_test::driver_prot_mask(fd()), mask);
    std::unique_ptr<AndroidAshmem> third = third_holder();
    ASSERT_NE(third, nullptr) << "a later attachment was refused";
    EXPECT_TRUE(third->is_writable());
    EXPECT_EQ(maps_with(PROT_READ), 0);
    EXPECT_EQ(maps_with(mask), 0);
}

INSTANTIATE_TEST_SUITE_P(Holders, SecondHolderTest,
                         ::testing::Values(HolderCase{"SameUser", false, false},
                                           HolderCase{"SameUserReadOnly", false, true},
                                           HolderCase{"AnotherUser", true, false},
                                           HolderCase{"AnotherUserReadOnly", true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
