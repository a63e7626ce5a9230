// Attaching to descriptors that other programs made: memfds of any name, and the shared-memory
// files whose size cannot be fixed or whose pages can vanish, which are refused rather than
// mapped and left as their owner had them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "backend/ashmem_device.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using zorvan_test::is_log_line;
using zorvan_test::split_lines;
using zorvan_test::StdoutCapture;

constexpr int kSizeSeals = F_SEAL_SHRINK | F_SEAL_GROW;

// A descriptor as another program hands it over, and the owner's own descriptor of the same
// file (the one it would resize with). `unavailable` says why this system cannot make it.
struct Foreign {
    int fd = -1;
    int owner = -1;
    std::string unavailable;
};

// What the owner writes at the end of a memfd it makes, before sealing it.
constexpr char kMark[] = "made";

// A memfd made as another program would: `flags` beyond close-on-exec, sized, marked at its
// end, then `seals`.
Foreign make_memfd(const char* name, unsigned int flags, off_t size, int seals = 0) {
    Foreign f;
    f.owner = memfd_create(name, MFD_CLOEXEC | flags);
    if (f.owner < 0 || ftruncate(f.owner, size) < 0 ||
        (size >= static_cast<off_t>(sizeof(kMark)) &&
         pwrite(f.owner, kMark, sizeof(kMark), size - static_cast<off_t>(sizeof(kMark))) < 0) ||
        (seals != 0 && fcntl(f.owner, F_ADD_SEALS, seals) < 0)) {
        return f;
    }
    f.fd = fcntl(f.owner, F_DUPFD_CLOEXEC, 0);
    return f;
}

// The owner's descriptor reopened for reading only, in place of the one handed over.
Foreign reopen_read_only(Foreign f) {
    if (f.fd >= 0) {
        close(f.fd);
    }
    f.fd = open(("/proc/self/fd/" + std::to_string(f.owner)).c_str(), O_RDONLY | O_CLOEXEC);
    return f;
}

// A memfd on hugetlbfs, one huge page long, then `seals`. Huge pages need not be free: the
// file is refused before anything maps it. Where the kernel has no hugetlbfs it is unavailable.
Foreign make_hugetlb_memfd(int seals) {
    Foreign f;
    f.owner = memfd_create("huge", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB);
    if (f.owner < 0) {
        f.unavailable = std::string("memfd_create(MFD_HUGETLB) fails here: ") + strerror(errno);
        return f;
    }
    struct stat st;
    if (fstat(f.owner, &st) < 0 || ftruncate(f.owner, st.st_blksize) < 0 ||
        (seals != 0 && fcntl(f.owner, F_ADD_SEALS, seals) < 0)) {
        return f;
    }
    f.fd = fcntl(f.owner, F_DUPFD_CLOEXEC, 0);
    return f;
}

// A file in /dev/shm (a tmpfs file, as shm_open makes), already unlinked.
Foreign make_dev_shm_file(const std::string&) {
    Foreign f;
    const std::string path = "/dev/shm/zorvan-foreign-" + std::to_string(getpid());
    f.owner = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.owner < 0) {
        return f;
    }
    unlink(path.c_str());
    if (ftruncate(f.owner, 4096) == 0) {
        f.fd = fcntl(f.owner, F_DUPFD_CLOEXEC, 0);
    }
    return f;
}

class ForeignAttachTest : public zorvan_test::FdLeakTest {
  protected:
    void SetUp() override {
        FdLeakTest::SetUp();
        if (Zorvan::platform::ashmem_device_present()) {
            GTEST_SKIP() << "/dev/ashmem is present: attaching follows the driver there";
        }
    }
    void TearDown() override {
        for (const int fd : {foreign_.fd, foreign_.owner}) {
            if (fd >= 0 && fcntl(fd, F_GETFD) >= 0) {
                close(fd);
            }
        }
        FdLeakTest::TearDown();
    }
    Foreign foreign_;
};

struct AcceptCase {
    const char* label;
    std::function<Foreign()> make;
    size_t size;
    std::string name;  // as get_shm_info() reports it
    bool writable;
};

void PrintTo(const AcceptCase& c, std::ostream* os) {
    *os << c.label;
}

class ForeignAcceptTest : public ForeignAttachTest,
                          public ::testing::WithParamInterface<AcceptCase> {};

// The memfd attaches silently with its size and name, its owner can no longer change its size,
// and bytes pass both ways.
TEST_P(ForeignAcceptTest, AttachesAndFixesTheSize) {
    const AcceptCase& c = GetParam();
    foreign_ = c.make();
    ASSERT_GE(foreign_.fd, 0) << strerror(errno);

    StdoutCapture capture;
    std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::attach_ashmem(foreign_.fd));
    EXPECT_EQ(capture.stop(), "");
    ASSERT_NE(shm, nullptr) << strerror(errno);
    EXPECT_EQ(shm->get_shm_info().shm_size, c.size);
    EXPECT_EQ(shm->get_shm_info().shm_name, c.name);
    EXPECT_EQ(shm->is_writable(), c.writable);

    EXPECT_EQ(fcntl(foreign_.owner, F_GET_SEALS) & kSizeSeals, kSizeSeals);
    for (const off_t size : {static_cast<off_t>(c.size / 2), static_cast<off_t>(c.size) * 2}) {
        errno = 0;
        EXPECT_EQ(ftruncate(foreign_.owner, size), -1) << "the owner resized it to " << size;
        EXPECT_EQ(errno, EPERM);
    }

    char seen[sizeof(kMark)] = {};
    char* dst = seen;
    ASSERT_EQ(shm->get_bytes(&dst, sizeof(seen), c.size - sizeof(kMark), true), 0);
    EXPECT_STREQ(seen, kMark);
    if (c.writable) {
        // The same memory both ways, not a copy made at the attach.
        ASSERT_EQ(pwrite(foreign_.owner, "owner", 6, 64), 6);
        char* direct = nullptr;
        ASSERT_EQ(shm->get_bytes(&direct, 6, 64, false), 0);
        EXPECT_STREQ(direct, "owner");
        ASSERT_EQ(shm->set_bytes("attached", 9, 0), 0);
        char back[9] = {};
        ASSERT_EQ(pread(foreign_.owner, back, sizeof(back), 0), 9);
        EXPECT_STREQ(back, "attached");
    }

    shm.reset();
    EXPECT_EQ(fcntl(foreign_.fd, F_GETFD), -1) << "deleting the object left its descriptor open";
}

INSTANTIATE_TEST_SUITE_P(
    Memfds, ForeignAcceptTest,
    ::testing::Values(
        AcceptCase{"AnyNameNotSealedYet",
                   [] { return make_memfd("camera: frames (left)", MFD_ALLOW_SEALING, 12288); },
                   12288, "camera: frames (left)", true},
        // The kernel's longest memfd name, longer than the names this library makes.
        AcceptCase{"LongestName",
                   [] {
                       return make_memfd(std::string(249, 'n').c_str(), MFD_ALLOW_SEALING, 4096);
                   },
                   4096, std::string(249, 'n'), true},
        AcceptCase{"EmptyName", [] { return make_memfd("", MFD_ALLOW_SEALING, 4096); }, 4096, "",
                   true},
        // A size that is no whole number of pages stays exact.
        AcceptCase{"OddSize", [] { return make_memfd("odd", MFD_ALLOW_SEALING, 5000); }, 5000,
                   "odd", true},
        // Fixed and closed to further seals by its owner: nothing left to seal.
        AcceptCase{"AlreadySealedShrinkGrowSeal",
                   [] {
                       return make_memfd("fixed", MFD_ALLOW_SEALING, 8192,
                                         F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
                   },
                   8192, "fixed", true},
        // Closed to writing by its owner: the size is still sealed, the mapping read-only.
        AcceptCase{"WriteSealedByItsOwner",
                   [] { return make_memfd("frozen", MFD_ALLOW_SEALING, 4096, F_SEAL_WRITE); },
                   4096, "frozen", false},
        // Another program may use this library's naming: the name reads as the library's.
        AcceptCase{"NamedAsTheLayerNamesRegions",
                   [] { return make_memfd("dev/ashmem/look-alike", MFD_ALLOW_SEALING, 4096); },
                   4096, "look-alike", true}),
    [](const ::testing::TestParamInfo<AcceptCase>& info) { return info.param.label; });

struct RefuseCase {
    const char* label;
    std::function<Foreign(const std::string& dir)> make;
    int error;
    // The lines logged under AndroidAshmem's constructor; "{fd}" stands for the descriptor.
    std::vector<std::string> lines;
};

void PrintTo(const RefuseCase& c, std::ostream* os) {
    *os << c.label;
}

class ForeignRefuseTest : public ForeignAttachTest,
                          public ::testing::WithParamInterface<RefuseCase> {};

std::string with_fd(std::string text, int fd) {
    const std::string mark = "{fd}";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, mark.size(), std::to_string(fd));
    }
    return text;
}

// Refused with the errno of the step that failed and its lines; the descriptor stays the
// caller's, and the file keeps the seals and size it had.
TEST_P(ForeignRefuseTest, RefusesAndLeavesTheFileAsItWas) {
    const RefuseCase& c = GetParam();
    zorvan_test::TempDir dir;
    foreign_ = c.make(dir.path());
    if (!foreign_.unavailable.empty()) {
        GTEST_SKIP() << foreign_.unavailable;
    }
    ASSERT_GE(foreign_.fd, 0) << "cannot make the descriptor: " << strerror(errno);
    const int seals_before = fcntl(foreign_.owner, F_GET_SEALS);
    const off_t size_before = lseek(foreign_.owner, 0, SEEK_END);

    StdoutCapture capture;
    errno = 0;
    AndroidAshmem* shm = AndroidAshmem::attach_ashmem(foreign_.fd);
    const int err = errno;
    const auto lines = split_lines(capture.stop());
    EXPECT_EQ(shm, nullptr);
    delete shm;
    EXPECT_EQ(err, c.error) << strerror(err);
    ASSERT_EQ(lines.size(), c.lines.size()) << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(is_log_line(lines[i], "AndroidAshmem", 'E', "AndroidAshmem",
                                with_fd(c.lines[i], foreign_.fd)))
            << lines[i];
    }
    EXPECT_GE(fcntl(foreign_.fd, F_GETFD), 0) << "the refused descriptor was closed";
    EXPECT_EQ(fcntl(foreign_.owner, F_GET_SEALS), seals_before);
    EXPECT_EQ(lseek(foreign_.owner, 0, SEEK_END), size_before);
}

const std::string kNotSealed =
    "the size of {fd} cannot be sealed (F_SEAL_SHRINK|F_SEAL_GROW), so its owner could shrink "
    "it under the mapping; refused. error info Operation not permitted\n";
const std::string kOnHugetlbfs =
    "{fd} is on hugetlbfs, where a hole punched under a sealed size gives its huge pages back "
    "and touching them raises SIGBUS once none is free; refused. error info Wrong medium type\n";
// A size no process can map: 2^62 bytes (sparse, so the owner can make it).
constexpr off_t kUnmappable = static_cast<off_t>(1) << 62;

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ForeignRefuseTest,
    ::testing::Values(
        RefuseCase{"MemfdWithoutAllowSealing",
                   [](const std::string&) { return make_memfd("no seals", 0, 4096); }, EPERM,
                   {kNotSealed}},
        RefuseCase{"DevShmFile", make_dev_shm_file, EPERM, {kNotSealed}},
        // Its owner closed it to seals before fixing the size.
        RefuseCase{"SealedAgainstSealsOnly",
                   [](const std::string&) {
                       return make_memfd("seal only", MFD_ALLOW_SEALING, 4096, F_SEAL_SEAL);
                   },
                   EPERM, {kNotSealed}},
        // Only a descriptor open for writing may add seals.
        RefuseCase{"NotSealedYetOpenForReadingOnly",
                   [](const std::string&) {
                       return reopen_read_only(make_memfd("read only", MFD_ALLOW_SEALING, 4096));
                   },
                   EPERM, {kNotSealed}},
        // Empty: refused by the mapping, and not sealed, so its owner can still size it.
        RefuseCase{"SizeZero",
                   [](const std::string&) { return make_memfd("empty", MFD_ALLOW_SEALING, 0); },
                   EINVAL, {"mmap failed. error info Invalid argument\n"}},
        // Too large to map: refused before its size is sealed.
        RefuseCase{"TooLargeToMap",
                   [](const std::string&) {
                       return make_memfd("vast", MFD_ALLOW_SEALING, kUnmappable);
                   },
                   ENOMEM, {"mmap failed. error info Cannot allocate memory\n"}},
        // Pages that a hole punched under the sealed size takes away: refused before sealing,
        // and also when its owner has sealed the size already.
        RefuseCase{"Hugetlbfs", [](const std::string&) { return make_hugetlb_memfd(0); },
                   EMEDIUMTYPE, {kOnHugetlbfs}},
        RefuseCase{"HugetlbfsSizeSealedByItsOwner",
                   [](const std::string&) { return make_hugetlb_memfd(kSizeSeals); },
                   EMEDIUMTYPE, {kOnHugetlbfs}},
        // No shared-memory file at all.
        RefuseCase{"RegularFile",
                   [](const std::string& dir) {
                       Foreign f;
                       f.owner = open((dir + "/file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                       if (f.owner >= 0 && ftruncate(f.owner, 4096) == 0) {
                           f.fd = fcntl(f.owner, F_DUPFD_CLOEXEC, 0);
                       }
                       return f;
                   },
                   ENOTTY,
                   {"fail to get ashmem size:{fd}, Inappropriate ioctl for device\n",
                    "fail to get ashmem name:{fd}, Inappropriate ioctl for device\n"}}),
    [](const ::testing::TestParamInfo<RefuseCase>& info) { return info.param.label; });

// An owner that empties its memfd and sizes it again, to one size then a larger one, while it is
// being attached: every attach either maps the size that was sealed, whichever was seen first,
// or is refused leaving the memfd growable, so that its owner can size it again; no refusal
// leaves it sealed empty for good.
TEST_F(ForeignAttachTest, RacedResizesNeverLeaveTheMemfdSealedEmpty) {
    constexpr int kAttaches = 500;
    constexpr off_t kSize = 4096;
    constexpr int kMaxResizes = 100000;  // per attach: the resizer stops long before
    int attached = 0;
    int refused = 0;
    int shrink_sealed = 0;  // refused once F_SEAL_SHRINK was on: emptied between look and seal
    for (int i = 0; i < kAttaches && !HasFailure(); ++i) {
        foreign_ = make_memfd("raced", MFD_ALLOW_SEALING, kSize);
        ASSERT_GE(foreign_.fd, 0) << strerror(errno);
        const int owner = foreign_.owner;
        std::atomic<bool> stop{false};
        std::atomic<int> rounds{0};
        std::thread resizer([&] {
            for (int n = 0; n < kMaxResizes && !stop.load(); ++n) {
                (void)ftruncate(owner, 0);
                (void)ftruncate(owner, kSize);
                (void)ftruncate(owner, 2 * kSize);
                rounds.fetch_add(1);
            }
        });
        // The attach starts once the resizer runs.
        for (int spins = 0; rounds.load() == 0 && spins < kMaxResizes; ++spins) {
            std::this_thread::yield();
        }
        StdoutCapture capture;
        std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::attach_ashmem(foreign_.fd));
        const int err = errno;
        const auto lines = split_lines(capture.stop());
        stop.store(true);
        resizer.join();
        EXPECT_EQ(lines.size(), shm ? 0u : 1u) << "attach " << i << ": one line a refusal";

        const int seals = fcntl(owner, F_GET_SEALS);
        const off_t size = lseek(owner, 0, SEEK_END);
        if (shm) {
            ++attached;
            EXPECT_EQ(seals & kSizeSeals, kSizeSeals) << "attach " << i;
            EXPECT_GT(size, 0) << "attach " << i;
            EXPECT_EQ(shm->get_shm_size(), static_cast<size_t>(size)) << "attach " << i;
            shm.reset();  // closes foreign_.fd
            foreign_.fd = -1;
        } else {
            ++refused;
            shrink_sealed += (seals & F_SEAL_SHRINK) != 0 ? 1 : 0;
            EXPECT_EQ(err, EINVAL) << "attach " << i << ": " << strerror(err);
            EXPECT_EQ(seals & F_SEAL_GROW, 0) << "attach " << i << " was refused and left the "
                                              << "memfd sealed at size " << size;
            EXPECT_EQ(ftruncate(owner, size + kSize), 0)
                << "attach " << i << ": " << strerror(errno);
            close(foreign_.fd);
            foreign_.fd = -1;
        }
        close(owner);
        foreign_.owner = -1;
    }
    std::cout << attached << " attached, " << refused << " refused (" << shrink_sealed
              << " of them with F_SEAL_SHRINK alone)\n";
}

}  // namespace
