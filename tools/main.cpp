// zorvan-shm: shares memory regions between processes from the shell.
#include <sys/un.h>

#include <cstdio>
#include <string>
#include <vector>

#include <zorvan/log.h>

#include "cli_args.h"
#include "cli_io.h"
#include "cli_log.h"
#include "commands.h"
#include "ls_command.h"
#include "output_text.h"
#include "reference_pages.h"

#ifndef ZORVAN_SHM_VERSION
// Used by --version and passed to man_page whenever the build does not define ZORVAN_SHM_VERSION.
#define ZORVAN_SHM_VERSION "unknown"
#endif

namespace zorvan_shm {

// Defined outside the unnamed namespace, so it has external linkage and other files can name this
// command. Its table entry has an empty summary, so command_list and unknown_command both leave it
// out, while find_command still finds it.
const char kDemoPeerCommand[] = "demo-peer";

namespace {

// Appended to the help of every command with a summary (serve through demo). The hidden entries
// demo-peer, man-page and bash-completion carry short help of their own without it.
constexpr char kCommonOptions[] =
    R"txt(  -v                  also print the library's Info lines (on stderr)
  -q                  print no library lines, nor progress
  --log-level LEVEL   debug, info, warning or error: the library's log threshold
                      (default warning; -v, -q and --log-level exclude each other)
  -h, --help          print this help
)txt";

// --wait, for every command that attaches.
constexpr char kWaitOption[] =
    R"txt(  --wait              while nothing is at PATH, or its socket refuses connections (a
                      server not started yet), try again until the time to attach runs out
)txt";

// The options of every command that attaches to a served region; `default_limit` says what
// happens without --timeout.
std::string attach_options(const char* default_limit) {
    // The first operand has to be a std::string, since adding two string literals does not
    // compile. `default_limit` goes right after the --timeout lines, so it must be indented to the
    // description column and end in a newline, as kTenSeconds is. For info this yields "...0: no
    // limit);" and then "default 10" on the next line, followed by the --server-uid, --server-user
    // and --wait lines.
    return std::string(
               "  --timeout SECONDS   give up when the command, attaching included, has not finished\n"
               "                      within this many seconds (decimals allowed; 0: no limit);\n") +
           default_limit +
           "  --server-uid UID    attach only to a server that runs as this numeric user id\n"
           "  --server-user NAME  the same by user name (or uid)\n" +
           kWaitOption;
}

// Whom `serve` and `pub` let in, and how their socket file is made.
constexpr char kServeTrustOptions[] =
    R"txt(  --allow-uid UID     serve clients that run as this numeric user id (repeatable)
  --allow-gid GID     serve clients whose numeric group id is this (repeatable); a
                      client passes when either list names it, others get nothing
  --allow-user NAME   as --allow-uid, by user name (or uid; repeatable)
  --allow-group NAME  as --allow-gid, by group name (or gid; repeatable)
  --mode OCTAL        the socket file's mode from the moment it appears, exactly
                      (permission bits only: 1 to 0777, e.g. 600 or 0660); default:
                      0777 less the umask
)txt";

// Twenty-two spaces of indent line it up under the option descriptions above it.
constexpr char kTenSeconds[] = "                      default 10\n";

// This text is used as a printf format, and its one %s takes command_list(). A percent sign added
// here would have to be written %%.
constexpr char kMainHelp[] = R"txt(usage: zorvan-shm COMMAND [OPTIONS]
Creates, serves, inspects and changes shared memory regions, and streams messages over
channels, from the shell.

commands:
%s
options:
  -h, --help          print this help
  --version           print zorvan-shm's version

Run 'zorvan-shm help COMMAND' (or 'zorvan-shm COMMAND --help') for a command's options.
Sizes, offsets and lengths are byte counts with an optional K, M or G suffix (powers of
1024).
stdout carries only a command's result; the library's lines and the tool's messages go
to stderr.
Exit status: 0 done, 1 the operation failed or timed out (one line on stderr says why),
2 bad usage.
)txt";

// commands() keeps only c_str() of this and the other help strings. Those pointers stay valid
// because the strings live for the whole program and are never changed afterwards.
const std::string kServeHelp =
    std::string(R"txt(usage: zorvan-shm serve --socket PATH (--size BYTES | --file FILE) [--name NAME]
                        [--read-only] [--allow-uid UID]... [--allow-gid GID]... [--mode OCTAL]
                        [--ready-fd N]
Creates a region and serves its descriptor at PATH until SIGINT, SIGTERM or SIGHUP
(unless started with SIGHUP ignored, as by nohup), then stops and removes the socket
file. Prints "serving region 'NAME' of SIZE bytes at PATH" once it serves and
"stopped serving at PATH (SIGNAL)" when it stops; when it cannot start, one line
"zorvan-shm: cannot serve at PATH: REASON" on stderr.
Whoever can connect to PATH gets access to the region (read-write unless
--read-only): the socket file's permissions and directory decide who can.
With --allow-uid or --allow-gid, only the clients those lists name get it.

  --socket PATH       where to serve (a stale socket file there is replaced)
  --size BYTES        a zero-filled region of this size
  --file FILE         a region sized to FILE and filled from it
  --name NAME         the region's name (default: zorvan-shm)
  --read-only         once filled, the region is lowered to PROT_READ: clients map it
                      read-only and the kernel refuses their writes (see docs/cli.md)
  --ready-fd N        once it serves, writes the "serving ..." line to descriptor N too
                      and closes it (for scripts: 3>FILE, or a pipe they read)
Under systemd: with a listening socket passed by socket activation (LISTEN_FDS,
LISTEN_PID, descriptor 3) it serves that socket, and --socket may be left out; with
$NOTIFY_SOCKET set it sends READY=1 once it serves and STOPPING=1 when it stops.
)txt") +
    kServeTrustOptions + kCommonOptions;

// info attaches with the ten-second default limit on attaching and on the whole command.
const std::string kInfoHelp =
    std::string(R"txt(usage: zorvan-shm info --socket PATH [--json] [--timeout SECONDS] [--server-uid UID]
                       [--wait]
Attaches to the region served at PATH and prints one line:
name=NAME size=BYTES writable=yes|no

  --socket PATH       where the region is served
  --json              print {"socket":...,"name":...,"size":...,"writable":...} instead
)txt") +
    attach_options(kTenSeconds) + kCommonOptions;

const std::string kReadHelp = std::string(
                                  R"txt(usage: zorvan-shm read --socket PATH [--offset N] [--length N]
                       [--timeout SECONDS] [--server-uid UID] [--wait]
Attaches to the region served at PATH and writes its bytes to stdout unchanged, a
chunk at a time; more than 64 MiB shows progress on stderr when it is a terminal.

  --socket PATH       where the region is served
  --offset N          first byte to read (default 0)
  --length N          how many bytes (default: up to the end of the region)
)txt") + attach_options(kTenSeconds) + kCommonOptions;

// The refusal rules described here are only what the help promises. It is plain text for run_write
// and does not enforce them.
const std::string kWriteHelp = std::string(R"txt(usage: zorvan-shm write --socket PATH [--offset N]
                        [--timeout SECONDS] [--server-uid UID] [--wait]
Attaches to the region served at PATH and copies stdin into it at offset N, a chunk
at a time; more than 64 MiB shows progress on stderr when it is a terminal. A
read-only region, or input from a file too large for the room left, is refused
before anything is read or written; other input (a pipe) is refused once more than
fits has arrived, and the message says how much of it was written.

  --socket PATH       where the region is served
  --offset N          where the input goes (default 0)
)txt") + attach_options(kTenSeconds) + kCommonOptions;

// wait passes its own default-limit text because, without --timeout, it waits without end for the
// word to change and only the attach step is limited to 10 seconds.
const std::string kWaitHelp =
    std::string(
        R"txt(usage: zorvan-shm wait --socket PATH --offset N [--json] [--timeout SECONDS]
                       [--server-uid UID] [--wait]
Attaches to the region served at PATH, reads the 32-bit word at offset N and
sleeps until another process changes it (see 'notify'), then prints value=V with
the new value in decimal.

  --socket PATH       where the region is served
  --offset N          the word's offset, a multiple of 4
  --json              print {"value":V} instead
)txt") +
    attach_options("                      default: wait as long as it takes, but give up\n"
                   "                      attaching after 10\n") +
    kCommonOptions;

const std::string kNotifyHelp =
    std::string(R"txt(usage: zorvan-shm notify --socket PATH --offset N [--json] [--timeout SECONDS]
                         [--server-uid UID] [--wait]
Attaches to the region served at PATH, adds 1 to the 32-bit word at offset N and
wakes every process waiting on it; prints value=V woken=K with the new value and
the number of waiting threads woken.

  --socket PATH       where the region is served
  --offset N          the word's offset, a multiple of 4
  --json              print {"value":V,"woken":K} instead
)txt") +
    attach_options(kTenSeconds) + kCommonOptions;

// pub shares kServeTrustOptions with serve, since both create a socket file and choose whom to let
// in.
const std::string kPubHelp =
    std::string(
        R"txt(usage: zorvan-shm pub --socket PATH [--name NAME] [--message-size N] [--capacity N]
                      [--overflow block|fail|overwrite] [--binary] [--allow-uid UID]...
                      [--allow-gid GID]... [--mode OCTAL]
Serves a channel at PATH at once, then publishes each line of stdin, without its newline,
as one message to every subscriber attached at the time (see 'zorvan-shm sub'). When stdin
ends, or on SIGINT, SIGTERM or SIGHUP (unless started with SIGHUP ignored, as by nohup), it
stops serving, removes the socket file and exits 0; subscribers print what was published,
then end. Prints "serving channel 'NAME' at PATH (message size N, capacity N, overflow
POLICY)" once it serves and "stopped serving at PATH after N messages (end of input)" (or
the signal's name) when it stops. A line longer than the message size is not published:
one line on stderr names it, the lines before it stay published, and pub stops as at the
end of its input but exits 1. When it cannot start, one line "zorvan-shm: cannot serve at
PATH: REASON" on stderr.
Whoever can connect to PATH can subscribe: the socket file's permissions and directory
decide who can. With --allow-uid or --allow-gid, only the clients those lists name.

  --socket PATH       where to serve (a stale socket file there is replaced)
  --name NAME         the channel's name, as 'ls' shows it (default: zorvan-shm)
  --message-size N    the largest message in bytes, 1 to 1G (default 4096)
  --capacity N        the messages the ring holds: a power of two, 1 to 1048576
                      (default 64)
  --overflow POLICY   when a subscriber has not read the oldest message of a full ring:
                      block (default) waits until it has; fail stops pub (exit 1, one
                      line on stderr); overwrite never waits, the subscriber loses the
                      oldest messages
  --binary            publish stdin's bytes as they come instead of lines: each read of
                      stdin (at most the message size) is one message
)txt") +
    kServeTrustOptions + kCommonOptions;

// sub does not use attach_options because its --timeout counts time without a message rather than
// the whole command. It writes its timeout and server lines itself and appends only kWaitOption.
const std::string kSubHelp =
    std::string(
        R"txt(usage: zorvan-shm sub --socket PATH [--count N] [--json] [--timeout SECONDS]
                      [--server-uid UID] [--wait]
Subscribes to the channel served at PATH and prints every message published from then on,
one line each: its bytes, with control characters, the backslash and bytes that are not
UTF-8 escaped as names and paths are (see docs/cli.md), so that no message can break or
forge a line. Exits 0 once the publisher is gone and every message it published has been
printed, or after --count messages; 1 when --timeout seconds pass without a message.

  --socket PATH       where the channel is served
  --count N           exit 0 after N messages
  --json              print {"seq":N,"size":BYTES,"data":"BASE64"} for each message
                      instead: seq counts from 0, the first message published after this
                      subscriber attached (a gap: messages overwritten before it read them
                      under --overflow overwrite); data is the message's bytes in base64
  --timeout SECONDS   give up when this many seconds pass without a message, or attaching
                      takes longer (decimals allowed; 0: no limit); default: wait as long
                      as it takes, but give up attaching after 10
  --server-uid UID    attach only to a server that runs as this numeric user id
  --server-user NAME  the same by user name (or uid)
)txt") +
    kWaitOption + kCommonOptions;

// ls and clean help take DIR operands as well as options, which main handles by parsing them with
// parse_ls_args.
const std::string kLsHelp = std::string(R"(usage: zorvan-shm ls [--json] [--all] [--no-headers] [DIR...]
Lists, from /proc and the kernel's socket table and without connecting to anything:
every server of this library the caller can see, with its full socket path, pid, uid
and the region it serves; every other region held or mapped by a process the caller
can see; channels (kind channel, served or not) with their live subscribers; and, for
each DIR given, the socket files in it that nothing listens behind (stale). The number
of processes that could not be read is printed on stderr; with -v, also each one's pid
and why ("cannot read process PID: REASON").

  --json              one JSON array of objects with the fields kind, socket, pid,
                      command, uid, name, size, writable, holders, mappers and
                      subscribers (each subscriber's pid and lag; see docs/cli.md)
  --no-headers        leave out the table's header line
  --all               also the processes of other users (root, or the rights to read
                      their /proc entries); by default only the caller's own
)") + kCommonOptions;

const std::string kCleanHelp = std::string(R"(usage: zorvan-shm clean [--dry-run] [--json] DIR...
Removes the socket files in each DIR that nothing listens behind (stale: what 'ls DIR'
lists as such, and connecting to them is refused), and prints each path it removed. It
never follows a symlink, and removes only what the caller may. Exit status 1 when one
could not be removed (one line each on stderr).

  --dry-run           remove nothing; print each path it would remove
  --json              one JSON object a line instead: {"path":"...","removed":true}
                      (false with --dry-run)
)") + kCommonOptions;

const std::string kDemoHelp = std::string(R"txt(usage: zorvan-shm demo
Creates a region, serves it at a temporary path, lets a second process attach,
read a message and reply, reads the reply back, then stops and cleans up. Exit
status 0 only if every step checked out.

)txt") + kCommonOptions;

// Builds the "commands:" block of kMainHelp from the table, in table order, skipping entries with
// an empty summary. Each name is padded with spaces to 8 columns, so "ls" becomes "ls" plus six
// spaces before its summary. resize would cut a name longer than 8 characters.
std::string command_list() {
    std::string list;
    for (const Command& c : commands()) {
        if (c.summary[0] != '\0') {
            std::string name = c.name;
            name.resize(8, ' ');
            list += "  " + name + c.summary + "\n";
        }
    }
    return list;
}

// "unknown command 'WORD'", with the nearest command's name when one is near.
std::string unknown_command(const std::string& word) {
    // "help" is listed by hand because main handles it directly and it has no table entry. Hidden
    // commands are left out so a suggestion never points at one.
    std::vector<std::string> names = {"help"};
    for (const Command& c : commands()) {
        if (c.summary[0] != '\0') {
            names.push_back(c.name);
        }
    }
    // Only when nearest_name returns a value is the "did you mean" clause added. Otherwise the
    // message ends after the quoted word.
    const auto near = nearest_name(word, names);
    return "unknown command '" + word + "'" + (near ? " (did you mean '" + *near + "'?)" : "");
}

// Searches every entry, hidden ones included, so "demo-peer", "man-page" and "bash-completion" run
// when typed even though they are never listed. Returns nullptr when no name matches exactly.
const Command* find_command(const std::string& name) {
    for (const Command& c : commands()) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

// The prefix is "zorvan-shm" alone for errors found before a command is known, and "zorvan-shm ls"
// (for example) afterwards. The same prefix is used in the "see --help" hint.
void print_usage_error(const std::string& command, const std::string& message) {
    const std::string where = command.empty() ? "zorvan-shm" : "zorvan-shm " + command;
    // Flushing stdout first makes anything the command already printed appear before the error
    // line when both streams reach the same terminal or file.
    std::fflush(stdout);
    // The message may quote the arguments, which may hold anything.
    std::fprintf(stderr, "%s: %s (see '%s --help')\n", where.c_str(), printable(message).c_str(),
                 where.c_str());
}

}  // namespace

// Shared by the commands that take --socket. It rejects, as usage errors, an empty path and one
// that cannot fit in a Unix socket address.
std::string socket_path_option(const ParsedArgs& args) {
    const std::string& path = args.required("socket");
    if (path.empty()) {
        throw UsageError("--socket needs a path");
    }
    // sun_path must also hold the terminating NUL, so the limit is one byte less than its size. On
    // Linux, with 108 bytes, a 108-byte path is refused with "has 108 bytes; a socket path has at
    // most 107".
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        throw UsageError("--socket: the path has " + std::to_string(path.size()) +
                         " bytes; a socket path has at most " +
                         std::to_string(sizeof(sockaddr_un::sun_path) - 1));
    }
    return path;
}

namespace {

// Prints the man page generated from the command table and version. It exits with kExitFailed when
// write_result reports that the output could not be written.
int run_man_page(const ParsedArgs&) {
    return write_result(man_page(commands(), ZORVAN_SHM_VERSION)) ? kExitOk : kExitFailed;
}

// Prints the bash completion generated from the same table, so new commands and options appear in
// it without further edits.
int run_bash_completion(const ParsedArgs&) {
    return write_result(bash_completion(commands())) ? kExitOk : kExitFailed;
}

}  // namespace

const std::vector<Command>& commands() {
    // Each entry holds a name, a summary (empty hides the entry), help text, its option list and
    // the function to run. In the option entries, the second field is false only for flags without
    // a value, such as --json and --wait. A third field set to true marks the --allow-* lists that
    // the help calls repeatable. The function-local static is built once, on the first call.
    static const std::vector<Command> table = {
        {"serve",
         "create a region and serve its descriptor at a socket path",
         kServeHelp.c_str(),
         {{"socket", true},
          {"size", true},
          {"file", true},
          {"name", true},
          {"read-only", false},
          {"ready-fd", true},
          {"allow-uid", true, true},
          {"allow-gid", true, true},
          {"allow-user", true, true},
          {"allow-group", true, true},
          {"mode", true}},
         run_serve},
        {"info",
         "print the name and size of a served region",
         kInfoHelp.c_str(),
         {{"socket", true},
          {"json", false},
          {"timeout", true},
          {"server-uid", true},
          {"server-user", true},
          {"wait", false}},
         run_info},
        {"read",
         "write a served region's bytes to stdout",
         kReadHelp.c_str(),
         {{"socket", true},
          {"offset", true},
          {"length", true},
          {"timeout", true},
          {"server-uid", true},
          {"server-user", true},
          {"wait", false}},
         run_read},
        {"write",
         "copy stdin into a served region",
         kWriteHelp.c_str(),
         {{"socket", true},
          {"offset", true},
          {"timeout", true},
          {"server-uid", true},
          {"server-user", true},
          {"wait", false}},
         run_write},
        {"wait",
         "wait until a word of a served region changes",
         kWaitHelp.c_str(),
         {{"socket", true},
          {"offset", true},
          {"json", false},
          {"timeout", true},
          {"server-uid", true},
          {"server-user", true},
          {"wait", false}},
         run_wait},
        {"notify",
         "add 1 to a word of a served region and wake its waiters",
         kNotifyHelp.c_str(),
         {{"socket", true},
          {"offset", true},
          {"json", false},
          {"timeout", true},
          {"server-uid", true},
          {"server-user", true},
          {"wait", false}},
         run_notify},
        {"pub",
         "serve a channel and publish each line of stdin as a message",
         kPubHelp.c_str(),
         {{"socket", true},
          {"name", true},
          {"message-size", true},
          {"capacity", true},
          {"overflow", true},
          {"binary", false},
          {"allow-uid", true, true},
          {"allow-gid", true, true},
          {"allow-user", true, true},
          {"allow-group", true, true},
          {"mode", true}},
         run_pub},
        {"sub",
         "print each message a served channel publishes",
         kSubHelp.c_str(),
         {{"socket", true},
          {"count", true},
          {"json", false},
          {"timeout", true},
          {"server-uid", true},
          {"server-user", true},
          {"wait", false}},
         run_sub},
        {"ls",
         "list the servers, channels and regions on this machine, and stale sockets",
         kLsHelp.c_str(),
         {{"json", false}, {"all", false}, {"no-headers", false}},
         run_ls},
        {"clean",
         "remove the stale socket files in directories",
         kCleanHelp.c_str(),
         {{"dry-run", false}, {"json", false}},
         run_clean},
        {"demo", "show two processes sharing a region, step by step", kDemoHelp.c_str(), {},
         run_demo},
        {kDemoPeerCommand,
         "",
         "usage: zorvan-shm demo-peer --socket PATH\nThe second process of 'zorvan-shm demo'.\n",
         {{"socket", true}},
         run_demo_peer},
        // What the build installs as the man page and the bash completion.
        {"man-page", "", "usage: zorvan-shm man-page\nPrints the man page (roff).\n", {},
         run_man_page},
        {"bash-completion", "",
         "usage: zorvan-shm bash-completion\nPrints the bash completion script.\n", {},
         run_bash_completion},
    };
    // The table never changes after it is built, so the Command pointers returned by find_command
    // stay valid until the program exits.
    return table;
}

}  // namespace zorvan_shm

// Handles the top-level words (help, -h, --help, --version) itself. Otherwise it looks up the
// command, parses the rest of the words for it, sets the library's log level and returns the
// command's result as the exit status.
int main(int argc, char** argv) {
    using namespace zorvan_shm;
    // Lines reach a pipe as they are printed, in the order they are printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Set up before any command runs, so that library lines go to stderr and stdout carries only
    // results, as the main help states.
    route_library_log_to_stderr();

    // argv[0] is left out, so words[0] is the command or top-level option.
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty()) {
        print_usage_error("", "no command given");
        // kExitUsage is exit status 2, the "bad usage" status in the main help.
        return kExitUsage;
    }
    // "help", "help --help" and "help -h" print this help too; "help COMMAND" the command's.
    const bool help_word = words[0] == "help";
    // Counts the words after "help". For "zorvan-shm help ls" this is 1 and for a bare "zorvan-shm
    // help" it is 0.
    const size_t help_args = help_word ? words.size() - 1 : 0;
    // The main help covers -h or --help as the first word, and "help" with nothing after it or
    // with only -h or --help after it. "help ls" falls through to the next branch.
    if (words[0] == "--help" || words[0] == "-h" ||
        (help_word && (help_args == 0 ||
                       (help_args == 1 && (words[1] == "--help" || words[1] == "-h"))))) {
        std::printf(kMainHelp, command_list().c_str());
        return kExitOk;
    }
    if (help_word) {
        // Exactly one word may follow "help". "help ls sub" gets "help takes one COMMAND", and
        // "help lss" gets the unknown-command message with its suggestion.
        const Command* about = help_args == 1 ? find_command(words[1]) : nullptr;
        if (about == nullptr) {
            print_usage_error("", help_args == 1 ? unknown_command(words[1])
                                                 : "help takes one COMMAND");
            return kExitUsage;
        }
        std::fputs(about->help, stdout);
        return kExitOk;
    }
    // --version is recognised only as the first word. After a command name it goes through that
    // command's option parsing.
    if (words[0] == "--version") {
        std::printf("zorvan-shm %s\n", ZORVAN_SHM_VERSION);
        return kExitOk;
    }
    // A word that is neither a top-level option nor a command name ends the run with a usage
    // error, which may suggest a near command.
    const Command* command = find_command(words[0]);
    if (command == nullptr) {
        print_usage_error("", unknown_command(words[0]));
        return kExitUsage;
    }
    // UsageError thrown by parsing or by the command itself is reported under the command's name
    // with status 2. Other exceptions are not caught here.
    try {
        const std::vector<std::string> rest(words.begin() + 1, words.end());
        // ls and clean are recognised by their run function rather than by name. Only they accept
        // DIR operands, which parse_ls_args allows besides the options.
        const bool takes_dirs = command->run == run_ls || command->run == run_clean;
        const ParsedArgs args = takes_dirs ? parse_ls_args(rest, command->options)
                                           : parse_options(rest, command->options);
        // Once parsing succeeds, --help prints the command's help and returns before the log level
        // is set or the command runs.
        if (args.has("help")) {
            std::fputs(command->help, stdout);
            return kExitOk;
        }
        // The threshold from -v, -q or --log-level has to be in place before run, so the library
        // lines printed while the command works already follow it.
        Zorvan::set_zorvan_log_level(log_threshold(args));
        return command->run(args);
    } catch (const UsageError& e) {
        // `command` is never null here, since an unknown name returned earlier, so its name can
        // always prefix the message.
        print_usage_error(command->name, e.what());
        return kExitUsage;
    }
}
