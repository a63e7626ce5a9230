// The region record and the accessors of the abstract region.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;
using Zorvan::IPC::SharedMemoryInfo;

// Checks the record that describes a region and how a live region object hands it out. A default
// record and a reset record are compared field by field. The reset test also checks that the
// descriptor and mapping the record named are still usable afterwards. The last test shows that
// the accessor returns one stored record inside the object, and that its pointer matches the
// direct pointer from get_bytes.
class SharedMemoryInfoTest : public zorvan_test::FdLeakTest {};

TEST_F(SharedMemoryInfoTest, StartsAtItsDefaults) {
    const SharedMemoryInfo info;
    EXPECT_EQ(info.shm_fd, -1);
    EXPECT_EQ(info.shm_name, "");
    EXPECT_EQ(info.shm_size, 0u);
    EXPECT_EQ(info.shm_ptr, nullptr);
    EXPECT_FALSE(info.is_valid);
}

// reset_to_default keeps the name and neither closes the descriptor nor unmaps the address.
TEST_F(SharedMemoryInfoTest, ResetKeepsTheNameAndReleasesNothing) {
    // The memfd and its mapping are made by hand, so the test owns them and can check that the
    // reset released neither.
    const int fd = memfd_create("record-test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    void* ptr = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(ptr, MAP_FAILED);

    SharedMemoryInfo info;
    info.shm_fd = fd;
    info.shm_name = "kept name";
    info.shm_size = 4096;
    info.shm_ptr = ptr;
    info.is_valid = true;
    info.reset_to_default();

    EXPECT_EQ(info.shm_fd, -1);
    EXPECT_EQ(info.shm_name, "kept name");
    EXPECT_EQ(info.shm_size, 0u);
    EXPECT_EQ(info.shm_ptr, nullptr);
    EXPECT_FALSE(info.is_valid);
    // F_GETFD fails on a closed descriptor, and msync fails on an unmapped range, so each succeeds
    // only if the resource survived the reset.
    EXPECT_GE(fcntl(fd, F_GETFD), 0) << "the descriptor was closed";
    EXPECT_EQ(msync(ptr, 4096, MS_ASYNC), 0) << "the mapping was removed";
    // A store through a mapping that had been removed would fault here.
    static_cast<char*>(ptr)[0] = 'x';

    // The record released nothing, so the test closes what it opened itself.
    munmap(ptr, 4096);
    close(fd);
}

TEST_F(SharedMemoryInfoTest, AccessorsGiveTheObjectsOwnRecord) {
    std::unique_ptr<SharedMemory> shm(AndroidAshmem::create_ashmem("accessors", 64));
    ASSERT_NE(shm, nullptr);
    const SharedMemoryInfo& first = shm->get_shm_info();
    const SharedMemoryInfo& second = shm->get_shm_info();
    // The same address from two calls shows the accessor returns a reference to a kept member, not
    // a fresh copy.
    EXPECT_EQ(&first, &second);
    const char* object = reinterpret_cast<const char*>(shm.get());
    const char* record = reinterpret_cast<const char*>(&first);
    // The record's bytes must lie wholly inside the sizeof(AndroidAshmem) bytes that start at the
    // object.
    EXPECT_TRUE(record >= object &&
                record + sizeof(SharedMemoryInfo) <= object + sizeof(AndroidAshmem))
        << "the record lies outside the object";

    EXPECT_TRUE(first.is_valid);
    EXPECT_NE(first.shm_ptr, nullptr);
    EXPECT_EQ(shm->get_shm_ptr(), first.shm_ptr);
    char* direct = nullptr;
    // With false, get_bytes hands back an address inside the mapping instead of copying, so offset
    // 0 must be the mapping's start.
    ASSERT_EQ(shm->get_bytes(&direct, 1, 0, false), 0);
    EXPECT_EQ(direct, shm->get_shm_ptr());
}

}  // namespace
