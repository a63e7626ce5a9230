// Bounds, null pointers and copies of get_bytes and set_bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;
using zorvan_test::is_log_line;
using zorvan_test::split_lines;
using zorvan_test::StdoutCapture;

// 16 bytes are few enough that every bound around the region's end can be listed as its own row.
constexpr size_t kSize = 16;
// dest is filled with this byte, so anything written past len, or written on a refusal, shows up.
constexpr char kGuard = '#';

// GetCopy is get_bytes with copy true, GetDirect is get_bytes with copy false, and Set is
// set_bytes.
enum class Op { GetCopy, GetDirect, Set };

const char* op_name(Op op) {
    switch (op) {
        case Op::GetCopy:
            return "GetCopy";
        case Op::GetDirect:
            return "GetDirect";
        default:
            // Set is the only value left, so default covers it.
            return "Set";
    }
}

struct AccessCase {
    std::string label;
    Op op;
    bool null_buffer;  // buf (get) or src (set) is null
    size_t len;
    size_t offset;
    // When not empty, this is the exact text of the single log line a refusal must print.
    std::string message;  // empty: accepted
};

void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << "len " << c.len << ", offset " << c.offset << (c.null_buffer ? ", null buffer" : "");
}

// The logged text for an offset at or past the size, keeping its space before the newline; offset
// 16 gives "shm-size(16) <= offset(16) \n".
std::string offset_message(size_t offset) {
    return "the input offset is invalid. shm-size(" + std::to_string(kSize) + ") <= offset(" +
           std::to_string(offset) + ") \n";
}

// room is size - offset; for example, offset 15 with len 2 gives room 1, and 1 < 2 is refused.
std::string len_message(size_t room, size_t len) {
    return "the input len is invalid. (shm-size - offset) " + std::to_string(room) + " < (len) " +
           std::to_string(len) + "\n";
}

const std::string kBufferMessage = "the input buffer is invalid. \n";

// Builds 3 × 10 common cases plus 4 null-buffer cases for get and 2 for set, 36 in all.
std::vector<AccessCase> access_cases() {
    struct Row {
        const char* label;
        bool null_buffer;
        size_t len;
        size_t offset;
        std::string message;
    };
    // Rows that every operation answers alike.
    const Row common[] = {
        {"OffsetAtSizeEvenWithLen0", false, 0, kSize, offset_message(kSize)},
        {"OffsetMax", false, 1, SIZE_MAX, offset_message(SIZE_MAX)},
        {"LenMax", false, SIZE_MAX, 0, len_message(kSize, SIZE_MAX)},
        {"LastByte", false, 1, kSize - 1, ""},
        {"LastByteLen2", false, 2, kSize - 1, len_message(1, 2)},
        {"LenFillsTheRest", false, kSize - 10, 10, ""},
        {"LenOneTooMany", false, kSize - 9, 10, len_message(kSize - 10, kSize - 9)},
        {"Len0", false, 0, 5, ""},
        {"WholeRegion", false, kSize, 0, ""},
        {"NullBuffer", true, 4, 2, kBufferMessage},
    };
    std::vector<AccessCase> cases;
    for (Op op : {Op::GetCopy, Op::GetDirect, Op::Set}) {
        for (const Row& row : common) {
            cases.push_back({row.label, op, row.null_buffer, row.len, row.offset, row.message});
        }
    }
    // The order of the tests: get_bytes checks the range first, set_bytes the pointer first.
    for (Op op : {Op::GetCopy, Op::GetDirect}) {
        cases.push_back({"NullBufferBadOffset", op, true, 1, kSize, offset_message(kSize)});
        cases.push_back({"NullBufferBadLen", op, true, 3, kSize - 2, len_message(2, 3)});
    }
    cases.push_back({"NullBufferBadOffset", Op::Set, true, 1, kSize, kBufferMessage});
    cases.push_back({"NullBufferBadLen", Op::Set, true, 3, kSize - 2, kBufferMessage});
    return cases;
}

class ByteAccessTest : public zorvan_test::FdLeakTest,
                       public ::testing::WithParamInterface<AccessCase> {
  protected:
    void SetUp() override {
        FdLeakTest::SetUp();
        // Each test gets a fresh 16-byte region.
        shm_.reset(AndroidAshmem::create_ashmem("byte access", kSize));
        ASSERT_NE(shm_, nullptr);
        region_ = static_cast<char*>(shm_->get_shm_ptr());
        // The region is filled with 'A' to 'P', and pattern_ keeps a copy to compare against after
        // each call.
        for (size_t i = 0; i < kSize; ++i) {
            pattern_[i] = static_cast<char>('A' + i);
        }
        std::memcpy(region_, pattern_, kSize);
    }

    void TearDown() override {
        // The region and its descriptor are released before the base teardown runs.
        shm_.reset();
        FdLeakTest::TearDown();
    }

    std::unique_ptr<SharedMemory> shm_;
    char* region_ = nullptr;
    char pattern_[kSize];
};

TEST_P(ByteAccessTest, AcceptsRangesInsideTheRegionOnly) {
    const AccessCase& c = GetParam();
    const bool accepted = c.message.empty();
    // dest is 8 bytes longer than the region, so a copy that overruns len stays visible inside it.
    char dest[kSize + 8];
    std::memset(dest, kGuard, sizeof(dest));
    char src[kSize];
    for (size_t i = 0; i < kSize; ++i) {
        src[i] = static_cast<char>('a' + i);
    }
    // Outside copy mode, out starts at sentinel. A direct get must move it into the region, and a
    // refusal must leave it where it was.
    char sentinel = 0;
    char* out = c.op == Op::GetCopy ? dest : &sentinel;
    char* const out_before = out;

    StdoutCapture capture;
    int rc = 0;
    if (c.op == Op::Set) {
        rc = shm_->set_bytes(c.null_buffer ? nullptr : src, c.len, c.offset);
    } else {
        // When null_buffer is set, buf itself is null, not the pointer it would point to.
        rc = shm_->get_bytes(c.null_buffer ? nullptr : &out, c.len, c.offset, c.op == Op::GetCopy);
    }
    const auto lines = split_lines(capture.stop());

    if (!accepted) {
        // A refusal returns -1, logs one line under the method's name, and changes neither *buf,
        // dest nor the region.
        EXPECT_EQ(rc, -1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(is_log_line(lines[0], "AndroidAshmem", 'E',
                                c.op == Op::Set ? "set_bytes" : "get_bytes", c.message))
            << lines[0];
        EXPECT_EQ(out, out_before) << "*buf changed on a refusal";
        EXPECT_EQ(std::string(dest, sizeof(dest)), std::string(sizeof(dest), kGuard));
        EXPECT_EQ(std::string(region_, kSize), std::string(pattern_, kSize));
        return;
    }

    EXPECT_EQ(rc, 0);
    // gtest builds the message after << only when the check fails, so lines[0] is read only when
    // lines is non-empty.
    EXPECT_TRUE(lines.empty()) << lines[0];
    std::string expected_region(pattern_, kSize);
    switch (c.op) {
        case Op::GetCopy:
            EXPECT_EQ(out, out_before) << "copy mode changed *buf";
            EXPECT_EQ(std::string(dest, c.len), expected_region.substr(c.offset, c.len));
            EXPECT_EQ(std::string(dest + c.len, sizeof(dest) - c.len),
                      std::string(sizeof(dest) - c.len, kGuard))
                << "copied past len";
            break;
        case Op::GetDirect:
            // Direct mode points out at the offset inside the mapping; LastByte, for example, gets
            // region_ + 15.
            ASSERT_EQ(out, region_ + c.offset);
            EXPECT_EQ(out, static_cast<char*>(shm_->get_shm_ptr()) + c.offset);
            if (c.len > 0) {
                // The write goes through the returned pointer and is mirrored in expected_region,
                // so the final comparison checks it landed.
                out[c.len - 1] = '!';  // the pointer is writable
                expected_region[c.offset + c.len - 1] = '!';
            }
            break;
        case Op::Set:
            // src holds 'a' onward; LenFillsTheRest, for example, writes 'a' to 'f' over offsets
            // 10 to 15.
            expected_region.replace(c.offset, c.len, src, c.len);
            break;
    }
    EXPECT_EQ(std::string(region_, kSize), expected_region);
}

INSTANTIATE_TEST_SUITE_P(Ranges, ByteAccessTest, ::testing::ValuesIn(access_cases()),
                         [](const ::testing::TestParamInfo<AccessCase>& info) {
                             // Labels repeat across operations, so the operation prefix keeps test
                             // names unique, as in "GetDirect_LastByte".
                             return std::string(op_name(info.param.op)) + "_" + info.param.label;
                         });

}  // namespace
