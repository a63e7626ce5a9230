/*
 * Runs the ls subcommand. parse_ls_args separates option words from DIR words before the common
 * option parser sees them. run_ls reads the kernel's Unix socket table and a process scan, builds
 * rows from both, adds stale-socket rows for each DIR, and prints a table or JSON. Failing to read
 * the socket table, a DIR or stdout sets a failed status, but the rows found are still printed.
 * Unreadable processes are counted at the end, and listed one by one with -v.
 */
#include "ls_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli_io.h"
#include "ls_output.h"
#include "ls_rows.h"
#include "output_text.h"
#include "proc_scan.h"
#include "sock_diag.h"

namespace zorvan_shm {
namespace {

// A "--name=value" word carries its own value, so the next word is never taken. "log-level" counts
// as taking a value whether or not it appears in `options`.
bool takes_value(const std::string& word, const std::vector<OptionSpec>& options) {
    if (word.find('=') != std::string::npos) {
        return false;
    }
    const std::string name = word.substr(2);
    if (name == "log-level") {
        return true;
    }
    return std::any_of(options.begin(), options.end(),
                       [&](const OptionSpec& o) { return o.name == name && o.takes_value; });
}

}  // namespace

ParsedArgs parse_ls_args(const std::vector<std::string>& words,
                         const std::vector<OptionSpec>& options) {
    std::vector<std::string> option_words;
    std::vector<std::string> dirs;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            dirs.insert(dirs.end(), words.begin() + static_cast<long>(i) + 1, words.end());
            break;
        }
        // A lone "-" is treated as a DIR. For a long option that takes a value, the next word
        // becomes its value even if it starts with "-". So in "--log-level debug /run", /run stays
        // a DIR. A value option given as the last word gets no value here.
        if (word.size() > 1 && word[0] == '-') {
            option_words.push_back(word);
            if (word.compare(0, 2, "--") == 0 && takes_value(word, options) &&
                i + 1 < words.size()) {
                option_words.push_back(words[++i]);
            }
            continue;
        }
        dirs.push_back(word);
    }
    ParsedArgs args = parse_options(option_words, options);
    for (const std::string& dir : dirs) {
        if (dir.empty()) {
            throw UsageError("a DIR cannot be empty");
        }
        // Each DIR becomes one more "dir" value, in the order given, and run_ls reads them back
        // with all("dir").
        args.add("dir", dir);
    }
    return args;
}

int run_ls(const ParsedArgs& args) {
    int status = kExitOk;
    std::vector<UnixSocketInfo> sockets;
    // Stale-socket detection compares files against this table. If the table cannot be read, rows
    // are built from an empty socket list and no DIR is scanned. The status becomes failed, but
    // the listing still goes out.
    if (!list_unix_sockets(sockets)) {
        print_error(std::string("cannot read the kernel's table of Unix sockets: ") +
                    std::strerror(errno) + "; servers and stale sockets are not listed");
        sockets.clear();
        status = kExitFailed;
    }
    const ProcScan scan = scan_processes(args.has("all"));
    std::vector<LsRow> rows = status == kExitOk ? server_and_region_rows(scan, sockets)
                                                : server_and_region_rows(scan, {});
    if (status == kExitOk) {
        for (const std::string& dir : args.all("dir")) {
            if (!stale_socket_rows(dir, sockets, rows)) {
                print_error("cannot read " + printable(dir) + ": " + std::strerror(errno));
                status = kExitFailed;
            }
        }
    }
    const std::string text =
        args.has("json") ? format_json(rows) : format_table(rows, !args.has("no-headers"));
    std::fwrite(text.data(), 1, text.size(), stdout);
    // ferror also catches an error from the fwrite above, since that write's result is not
    // checked.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        print_error(std::string("cannot write the list: ") + std::strerror(errno));
        status = kExitFailed;
    }
    // With -v, each unreadable process and its errno are printed after the list. The summary line
    // below is printed with or without -v.
    if (args.has("v")) {
        for (const UnreadableProcess& p : scan.unreadable) {
            print_error("cannot read process " + std::to_string(p.pid) + ": " +
                        std::strerror(p.error));
        }
    }
    if (!scan.unreadable.empty()) {
        print_error(scan.unreadable.size() == 1
                        ? "1 process could not be read; its regions and servers are not listed"
                        : std::to_string(scan.unreadable.size()) +
                              " processes could not be read; their regions and servers are "
                              "not listed");
    }
    return status;
}

}  // namespace zorvan_shm
