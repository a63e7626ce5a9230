// zorvan-shm clean: what goes from a directory and what stays.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_process.h"
#include "test_support.h"

namespace {

using zorvan_cli_test::BackgroundCli;
using zorvan_cli_test::CliResult;
using zorvan_cli_test::make_stale_socket;
using zorvan_cli_test::run_cli;
using zorvan_test::TempDir;

// lstat, not stat, so a symlink counts as present even when its target is gone, and the symlink
// case checks the link itself.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// One run of clean: what sits at DIR/x beforehand, the options passed, whether x must be gone
// afterwards, and the exact stdout expected.
struct CleanCase {
    const char* what;
    const char* put_there;  // "stale", "live", "file", "link_to_stale"
    std::vector<std::string> options;
    bool removed;     // the entry "x" is gone afterwards
    const char* out;  // PATH stands for DIR/x
};

// Lets gtest show a parameter by its `what` in failure messages.
void PrintTo(const CleanCase& c, std::ostream* os) {
    *os << c.what;
}

class CliCleanTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CliCleanTest, RemovesOnlyStaleSockets) {
    const CleanCase& c = GetParam();
    TempDir dir;
    TempDir elsewhere;
    const std::string path = dir.file("x");
    const std::string kind = c.put_there;
    // Held until the test ends, so the live socket still has a listener while clean runs; its
    // destructor kills the server.
    std::unique_ptr<BackgroundCli> server;
    if (kind == "stale") {
        make_stale_socket(path);
    } else if (kind == "live") {
        server = std::make_unique<BackgroundCli>(
            std::vector<std::string>{"serve", "--socket", path, "--size", "4K"});
        // The "serving" line means the socket is bound and listening before clean looks at it.
        // Without this wait, clean could find no file or a socket nobody listens on yet.
        ASSERT_NE(server->wait_for_line("serving"), "") << server->err();
    } else if (kind == "file") {
        std::ofstream(path) << "x";
    } else if (kind == "link_to_stale") {
        make_stale_socket(elsewhere.file("target"));
        // DIR/x is a link to a stale socket outside the directory, so this case shows whether
        // clean follows symlinks.
        ASSERT_EQ(symlink(elsewhere.file("target").c_str(), path.c_str()), 0);
    }
    std::vector<std::string> args = {"clean"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(dir.path());
    const CliResult r = run_cli(args);
    EXPECT_TRUE(r.exited_with(0)) << c.what << ": " << r.status << " " << r.err;
    std::string out = c.out;
    // Only the first PATH is replaced. For example, with path DIR/x, "PATH\n" becomes "DIR/x\n".
    if (const size_t at = out.find("PATH"); at != std::string::npos) {
        out.replace(at, 4, path);
    }
    EXPECT_EQ(r.out, out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    // `removed` true means the path must be gone, false means it must remain.
    EXPECT_EQ(!exists(path), c.removed) << c.what;
    if (kind == "link_to_stale") {
        EXPECT_TRUE(exists(elsewhere.file("target"))) << "the symlink's target was removed";
    }
    // After clean, the server must still answer on its socket, so clean neither unlinked nor
    // disturbed it.
    if (server) {
        const CliResult info = run_cli({"info", "--socket", path});
        EXPECT_TRUE(info.exited_with(0)) << "the live server no longer answers: " << info.err;
    }
}

// The last argument names each instance after `what`, so those strings must be unique and valid as
// test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliCleanTest,
    ::testing::Values(
        CleanCase{"stale_removed", "stale", {}, true, "PATH\n"},
        CleanCase{"stale_json", "stale", {"--json"}, true,
                  "{\"path\":\"PATH\",\"removed\":true}\n"},
        CleanCase{"dry_run_removes_nothing", "stale", {"--dry-run"}, false, "PATH\n"},
        CleanCase{"dry_run_json", "stale", {"--dry-run", "--json"}, false,
                  "{\"path\":\"PATH\",\"removed\":false}\n"},
        CleanCase{"live_server_left", "live", {}, false, ""},
        CleanCase{"regular_file_left", "file", {}, false, ""},
        CleanCase{"symlink_to_stale_left", "link_to_stale", {}, false, ""}),
    [](const auto& info) { return std::string(info.param.what); });

// A directory the caller may not write: the stale socket stays, one line says so, exit 1.
TEST(CliCleanPermissionTest, UnwritableDirectoryIsAnError) {
    if (!zorvan_cli_test::can_run_as_another_user()) {
        GTEST_SKIP() << "needs root and setpriv(1)";
    }
    // The user must be able to run the staged tool, or the test is skipped rather than failed.
    const uid_t uid = 4242;
    const gid_t gid = 4242;
    if (const std::string why = zorvan_cli_test::staging_problem(uid, gid); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    // With 0755 the other user may enter and read the directory but cannot delete entries in it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("x");
    make_stale_socket(path);
    // The other user may connect to the socket, so the only refusal it meets is from the
    // directory.
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    // The dry run must report the same permission error as a real run and leave the socket in
    // place.
    for (const bool dry_run : {false, true}) {
        std::vector<std::string> args = {"clean"};
        if (dry_run) {
            args.push_back("--dry-run");
        }
        args.push_back(dir.path());
        const CliResult r = zorvan_cli_test::run_cli_as(uid, gid, args);
        EXPECT_TRUE(r.exited_with(1)) << dry_run << ": " << r.status << " " << r.err;
        EXPECT_EQ(r.out, "") << dry_run;
        EXPECT_EQ(r.err, "zorvan-shm: cannot remove " + path + ": Permission denied\n")
            << dry_run;
        EXPECT_TRUE(exists(path)) << dry_run;
    }
}

// With no directory, clean exits 2.
TEST(CliCleanUsageTest, NeedsADirectory) {
    const CliResult r = run_cli({"clean"});
    EXPECT_TRUE(r.exited_with(2)) << r.err;
}

}  // namespace
