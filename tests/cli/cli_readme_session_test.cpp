// The command-line session of the README, and of the tool's reference (docs/cli.md), starts
// `serve` in the background and a client at once: the two lines as each document prints them
// must work every time, however the two processes are scheduled.
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cli_process.h"
#include "test_support.h"

namespace {

using zorvan_test::TempDir;

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

// The first line of a document that starts `zorvan-shm serve` in the background, and the line
// after it, each split into its command and the comment after '#'.
struct Session {
    std::string serve;
    std::string client;
    std::string client_prints;
};

bool find_session(const std::string& readme, Session& session) {
    std::istringstream lines(readme);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string command = trimmed(line.substr(0, line.find('#')));
        if (command.rfind("zorvan-shm serve ", 0) == 0 && command.back() == '&') {
            session.serve = command;
            std::string next;
            if (!std::getline(lines, next) || next.find('#') == std::string::npos) {
                return false;
            }
            session.client = trimmed(next.substr(0, next.find('#')));
            session.client_prints = next.substr(next.find('#') + 2);
            return true;
        }
    }
    return false;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// The documents that show the session, relative to the source tree.
class CliReadmeSessionTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CliReadmeSessionTest, ServeInTheBackgroundThenTheClientAtOnceWorksEveryTime) {
    const std::string document = std::string(ZORVAN_SOURCE_DIR) + "/" + GetParam();
    Session session;
    ASSERT_TRUE(find_session(read_text(document), session))
        << "no `zorvan-shm serve ... &` line followed by a client line with its output in "
        << document;
    EXPECT_NE(session.client.find(" --wait"), std::string::npos) << session.client;

    TempDir dir;
    // The document's /tmp/r.sock, in a directory of this test's own.
    const std::string serve = replace_all(session.serve, "/tmp/", dir.path() + "/");
    const std::string client = replace_all(session.client, "/tmp/", dir.path() + "/");
    const std::string tool = zorvan_cli_test::cli_path();
    const std::string script = dir.file("session.sh");
    std::ofstream(script)
        << "PATH=" << tool.substr(0, tool.rfind('/')) << ":$PATH\n"
        << "for run in $(seq 100); do\n"
        << "  " << serve << "\n"
        << "  out=$(" << client << ")\n"
        << "  status=$?\n"
        << "  kill $! && wait $!\n"
        << "  if [ $status != 0 ] || [ \"$out\" != '" << session.client_prints << "' ]; then\n"
        << "    echo \"run $run: exit $status, printed '$out'\" >&2; exit 1\n"
        << "  fi\n"
        << "done\n";
    const std::string log = dir.file("log");
    const int status =
        std::system(("bash " + script + " >/dev/null 2>" + log).c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "\n" << read_text(log) << "\nscript:\n" << read_text(script);
}

INSTANTIATE_TEST_SUITE_P(Documents, CliReadmeSessionTest,
                         ::testing::Values("README.md", "docs/cli.md"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name;   // the path's letters and digits
                             for (const char* c = info.param; *c != '\0'; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) {
                                     name += *c;
                                 }
                             }
                             return name;
                         });

}  // namespace
