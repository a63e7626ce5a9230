// The ashmem layer's protection mask, case by case as the driver behaves: its default, lowering
// it, what cannot be done to it, and the mappings it allows, for every holder of a region.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "backend/ashmem_device.h"
#include "test_support.h"

namespace {

using namespace Zorvan::platform;

constexpr unsigned long R = PROT_READ;
constexpr unsigned long W = PROT_WRITE;
constexpr unsigned long X = PROT_EXEC;

enum class Op {
    Get,         // GET_PROT_MASK; `expected` is the mask
    Set,         // SET_PROT_MASK `arg`
    Map,         // ashmem_mmap with protection `arg`, shared
    MapPrivate,  // ashmem_mmap with protection `arg`, private
    RawMap,      // plain mmap with protection `arg`, shared: what the kernel alone allows
    WriteOld,    // writes through the first writable mapping made; the file must show it
    ChildSet,    // a forked child sets the mask to `arg` through the descriptor it inherited
    SetSize,     // SET_SIZE `arg`
};

// One step: `expected` is the mask for Get, else 0 for success or the errno of the failure.
struct Step {
    Op op;
    unsigned long arg;
    int expected;
};

// Where a case applies: everywhere, only on the driver, or only on the memfd layer.
enum class Where { Both, DeviceOnly, LayerOnly };

struct ProtCase {
    const char* label;
    std::vector<Step> steps;
    Where where = Where::Both;
};

void PrintTo(const ProtCase& c, std::ostream* os) {
    *os << c.label;
}

// Whether this system lets a memfd be mapped executable at all (a hardened one may not): the
// layer cannot allow what the kernel refuses.
bool exec_mappings_possible() {
    static const bool possible = [] {
        const int fd = memfd_create("exec probe", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, 4096) < 0) {
            return false;
        }
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED) {
            return false;
        }
        munmap(p, 4096);
        return true;
    }();
    return possible;
}

class ProtMaskTest : public zorvan_test::FdLeakTest,
                     public ::testing::WithParamInterface<ProtCase> {
  protected:
    void TearDown() override {
        for (void* p : mappings_) {
            munmap(p, page_);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
        FdLeakTest::TearDown();
    }

    // 0 or the errno of a failed mapping; a successful one is kept until the end.
    int map(unsigned long prot, int flags, bool raw) {
        errno = 0;
        void* p = raw ? mmap(nullptr, page_, static_cast<int>(prot), flags, fd_, 0)
                      : ashmem_mmap(page_, static_cast<int>(prot), flags, fd_, 0);
        if (p == MAP_FAILED) {
            return errno;
        }
        mappings_.push_back(p);
        if ((prot & W) != 0 && (flags & MAP_SHARED) != 0 && writable_ == nullptr) {
            writable_ = static_cast<char*>(p);
        }
        return 0;
    }

    int write_old(char mark) {
        if (writable_ == nullptr) {
            ADD_FAILURE() << "no writable mapping was made before";
            return -1;
        }
        writable_[0] = mark;
        char seen = 0;
        if (pread(fd_, &seen, 1, 0) != 1 || seen != mark) {
            return EIO;
        }
        return 0;
    }

    int child_set(unsigned long prot) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            _exit(ashmem_ioctl(fd_, kAshmemSetProtMask, prot) == 0 ? 0 : errno);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

    int result_of(const Step& step, size_t index) {
        errno = 0;
        switch (step.op) {
            case Op::Get:
                return ashmem_ioctl(fd_, kAshmemGetProtMask, 0);
            case Op::Set:
                return ashmem_ioctl(fd_, kAshmemSetProtMask, step.arg) == 0 ? 0 : errno;
            case Op::Map:
                return map(step.arg, MAP_SHARED, false);
            case Op::MapPrivate:
                return map(step.arg, MAP_PRIVATE, false);
            case Op::RawMap:
                return map(step.arg, MAP_SHARED, true);
            case Op::WriteOld:
                return write_old(static_cast<char>('a' + index));
            case Op::ChildSet:
                return child_set(step.arg);
            case Op::SetSize:
                return ashmem_ioctl(fd_, kAshmemSetSize, step.arg) == 0 ? 0 : errno;
        }
        return -1;
    }

    const size_t page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    int fd_ = -1;
    std::vector<void*> mappings_;
    char* writable_ = nullptr;
};

// Every step of the case, on a new region of one page that nobody has mapped yet.
TEST_P(ProtMaskTest, BehavesAsTheDriver) {
    const Where where = GetParam().where;
    if (where != Where::Both && (where == Where::DeviceOnly) != ashmem_device_present()) {
        GTEST_SKIP() << (where == Where::DeviceOnly ? "the driver's own behaviour"
                                                    : "the memfd layer's own behaviour");
    }
    fd_ = ashmem_open();
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(ashmem_ioctl(fd_, kAshmemSetName, reinterpret_cast<unsigned long>("masked")), 0);
    ASSERT_EQ(ashmem_ioctl(fd_, kAshmemSetSize, page_), 0);
    const std::vector<Step>& steps = GetParam().steps;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const int result = result_of(step, i);
        if ((step.arg & X) != 0 && step.op != Op::Set && step.op != Op::ChildSet &&
            step.expected == 0 && !exec_mappings_possible()) {
            continue;  // this system refuses executable memfd mappings to everyone
        }
        EXPECT_EQ(result, step.expected) << "arg 0x" << std::hex << step.arg;
    }
}

const int kRWX = static_cast<int>(R | W | X);

INSTANTIATE_TEST_SUITE_P(
    Contract, ProtMaskTest,
    ::testing::Values(
        ProtCase{"Default",
                 {{Op::Get, 0, kRWX},
                  {Op::Map, R | W, 0},
                  {Op::Get, 0, kRWX},
                  {Op::Map, R | X, 0},
                  {Op::MapPrivate, R | W, 0}}},
        ProtCase{"LoweringStepByStep",
                 {{Op::Set, R | X, 0},
                  {Op::Get, 0, static_cast<int>(R | X)},
                  {Op::Set, R | X, 0},  // the same mask again changes nothing
                  {Op::Set, R, 0},
                  {Op::Get, 0, static_cast<int>(R)},
                  {Op::Set, R, 0}}},
        // The driver lets PROT_READ go too; then nothing but PROT_NONE maps.
        ProtCase{"LoweringToNothing",
                 {{Op::Set, R, 0},
                  {Op::Set, 0, 0},
                  {Op::Get, 0, 0},
                  {Op::Map, R, EPERM},
                  {Op::MapPrivate, R, EPERM},
                  {Op::Map, PROT_NONE, 0},
                  {Op::ChildSet, R, EINVAL}},
                 Where::DeviceOnly},
        // No kernel keeps a memfd's holder from reading it: the layer refuses to pretend, and
        // the mask keeps every right the request would have lowered.
        ProtCase{"ReadStaysOnAMemfd",
                 {{Op::Set, W | X, EPERM},
                  {Op::Set, 0, EPERM},
                  {Op::Get, 0, kRWX},
                  {Op::Set, R, 0},
                  {Op::Set, 0, EPERM},
                  {Op::ChildSet, 0, EPERM},
                  {Op::Get, 0, static_cast<int>(R)},
                  {Op::Map, R, 0}},
                 Where::LayerOnly},
        ProtCase{"NoRaising",
                 {{Op::Set, R | W, 0},
                  {Op::Set, kRWX, EINVAL},
                  {Op::Set, R | X, EINVAL},
                  {Op::Set, R, 0},
                  {Op::Set, R | W, EINVAL},
                  {Op::Set, W, EINVAL},
                  {Op::Get, 0, static_cast<int>(R)}}},
        // Lowering binds mappings made afterwards, by this layer or by the kernel alone for
        // PROT_WRITE; the mapping made before keeps writing.
        ProtCase{"NotRetroactive",
                 {{Op::Map, R | W, 0},
                  {Op::Set, R, 0},
                  {Op::WriteOld, 0, 0},
                  {Op::Map, R | W, EPERM},
                  {Op::RawMap, R | W, EPERM},
                  {Op::Map, R, 0},
                  {Op::WriteOld, 0, 0}}},
        ProtCase{"MappingAgainstTheMask",
                 {{Op::Set, R | X, 0},
                  {Op::Map, R | W, EPERM},
                  {Op::MapPrivate, R | W, EPERM},
                  {Op::Map, W, EPERM},
                  {Op::Map, R | X, 0},
                  {Op::Map, R, 0},
                  {Op::Set, R, 0},
                  {Op::Map, R | X, EPERM},
                  {Op::MapPrivate, R | X, EPERM},
                  {Op::Map, R, 0},
                  {Op::Map, PROT_NONE, 0}}},
        ProtCase{"MalformedMasks",
                 {{Op::Set, 8, EINVAL},
                  {Op::Set, R | 0x10, EINVAL},
                  {Op::Set, ULONG_MAX, EINVAL},
                  {Op::Set, (1UL << 32) | R, EINVAL},
                  {Op::Set, static_cast<unsigned long>(-1L) & ~7UL, EINVAL},
                  {Op::Get, 0, kRWX}}},
        // The mask belongs to the region, not to a descriptor or a process.
        ProtCase{"ChildBindsItsParent",
                 {{Op::Map, R | W, 0},
                  {Op::ChildSet, R | X, 0},
                  {Op::Get, 0, static_cast<int>(R | X)},
                  {Op::Map, R | W, EPERM},
                  {Op::RawMap, R | W, EPERM},
                  {Op::WriteOld, 0, 0},
                  {Op::ChildSet, kRWX, EINVAL},
                  {Op::ChildSet, R, 0},
                  {Op::Get, 0, static_cast<int>(R)},
                  {Op::Map, R | X, EPERM}}},
        // As on the driver, the size is fixed by the first mapping, not by a lowering.
        ProtCase{"LoweringLeavesTheSizeToTheFirstMapping",
                 {{Op::Set, R, 0},
                  {Op::SetSize, 2 * 4096, 0},
                  {Op::Map, R, 0},
                  {Op::SetSize, 4096, EINVAL}}}),
    [](const ::testing::TestParamInfo<ProtCase>& info) { return info.param.label; });

}  // namespace
