// The man page and the bash completion, both made from the command table the parser reads, so
// that neither can name an option the parser does not know or miss one it does.
#include "reference_pages.h"

#include <string>

namespace zorvan_shm {
namespace {

// `text` as roff input: backslashes doubled as \e, and a line that would start with a control
// character ('.' or '\'') kept as text.
std::string roff_text(const std::string& text) {
    // Each character is copied in turn while tracking whether it starts a line, so ".x-y" becomes
    // "\&.x\-y" and "a\b" becomes "a\eb". A '-' also becomes "\-", roff's minus sign, which keeps
    // option names such as --size as they are typed.
    std::string out;
    bool line_start = true;
    for (const char c : text) {
        // The zero-width "\&" goes in before the dot or quote itself. The line then no longer
        // starts with a control character, so roff prints it instead of reading it as a request.
        if (line_start && (c == '.' || c == '\'')) {
            out += "\\&";
        }
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
        // Only a newline makes the next character a line start. The first character counts as one
        // too, because callers place the text right after a "\n".
        line_start = c == '\n';
    }
    return out;
}

// A preformatted block: the help text as the command prints it.
std::string preformatted(const std::string& text) {
    // .nf turns off filling so the help keeps its own line breaks and spacing, and .ft CR selects
    // a constant-width font; both are undone afterwards. The text must end in a newline, because
    // ".ft R" has to start a line.
    return ".PP\n.nf\n.ft CR\n" + roff_text(text) + ".ft R\n.fi\n";
}

// Builds the space-separated names of the listed commands, e.g. "serve ls" when a third command
// has an empty summary. That same empty-summary test hides a command in man_page and in
// bash_completion, so all three lists agree.
std::string visible_commands(const std::vector<Command>& table) {
    std::string words;
    for (const Command& c : table) {
        if (c.summary[0] != '\0') {
            // The separator goes only between words, so the list never starts with a space.
            words += std::string(words.empty() ? "" : " ") + c.name;
        }
    }
    return words;
}

}  // namespace

// Puts the sections together in man order. Fixed text has its hyphens escaped by hand, and only
// the variable parts (the version, the command text, the doc directory) go through roff_text.
std::string man_page(const std::vector<Command>& table, const std::string& version) {
    std::string page;
    // The .TH fields are the title, section 1, an empty date, a source that carries the version,
    // and the manual's name.
    page += ".TH ZORVAN\\-SHM 1 \"\" \"zorvan\\-shm " + roff_text(version) +
            "\" \"User Commands\"\n";
    page += ".SH NAME\nzorvan\\-shm \\- share memory between processes, and stream messages "
            "through it, from the shell\n";
    page += ".SH SYNOPSIS\n.B zorvan\\-shm\n.I COMMAND\n[\n.I OPTIONS\n]\n.br\n"
            ".B zorvan\\-shm\n\\-\\-help | \\-\\-version\n";
    page += ".SH DESCRIPTION\n"
            "Creates, serves, inspects and changes shared memory regions, and streams messages "
            "over channels. A region is served at a Unix\\-domain socket path; any process that "
            "may connect there attaches to the same memory.\n"
            "Results go to standard output; the library's lines and the tool's messages go to "
            "standard error.\n";
    page += ".SH COMMANDS\n";
    for (const Command& c : table) {
        if (c.summary[0] == '\0') {
            continue;
        }
        // Each listed command gets a subsection. Its summary is turned into a sentence by adding a
        // period, and its help text follows preformatted.
        page += ".SS " + roff_text(c.name) + "\n" + roff_text(c.summary) + ".\n";
        page += preformatted(c.help);
    }
    page += ".SH EXIT STATUS\n.TP\n.B 0\ndone\n.TP\n.B 1\nthe operation failed or timed out "
            "(one line on standard error says why)\n.TP\n.B 2\nbad usage\n";
    page += ".SH ENVIRONMENT\n"
            ".TP\n.B NOTIFY_SOCKET\n"
            "where \\fBserve\\fR tells a service manager READY=1 once it serves and STOPPING=1 "
            "when it stops\n"
            ".TP\n.BR LISTEN_FDS \", \" LISTEN_PID\n"
            "a listening socket passed as descriptor 3 (socket activation), which \\fBserve\\fR "
            "serves instead of binding \\fB\\-\\-socket\\fR\n";
    page += ".SH FILES\n"
            ".TP\n.I /proc/PID/fd, /proc/PID/maps, /proc/net/unix\n"
            "what \\fBls\\fR reads to find regions, channels, servers and their holders\n";
    page += ".SH EXAMPLES\n.nf\n.ft CR\n"
            "zorvan\\-shm serve \\-\\-socket /tmp/r.sock \\-\\-size 4K &\n"
            "zorvan\\-shm info \\-\\-socket /tmp/r.sock\n"
            "echo hello | zorvan\\-shm write \\-\\-socket /tmp/r.sock\n"
            "zorvan\\-shm read \\-\\-socket /tmp/r.sock \\-\\-length 5\n"
            "zorvan\\-shm ls /tmp\n"
            ".ft R\n.fi\n";
    page += ".SH SEE ALSO\n.BR memfd_create (2),\n.BR unix (7),\n.BR systemd.socket (5)\n";
    // ZORVAN_SHM_DOCDIR is a string macro, escaped like any other text.
    page += ".PP\nThe full reference of these commands is docs/cli.md, installed with the library "
            "in " + roff_text(ZORVAN_SHM_DOCDIR) + "/docs under the installation prefix.\n";
    return page;
}

// In the script, the first word completes to the command names plus --help and --version. A word
// after --socket or --file completes to file names. Any other word completes to the options of the
// command in COMP_WORDS[1] when it starts with '-', and to file names otherwise.
std::string bash_completion(const std::vector<Command>& table) {
    std::string script =
        "# bash completion for zorvan-shm, made from the options its parser knows.\n"
        "_zorvan_shm() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    if ((COMP_CWORD == 1)); then\n"
        "        COMPREPLY=($(compgen -W \"" +
        visible_commands(table) +
        " --help --version\" -- \"$cur\"))\n"
        "        return\n"
        "    fi\n"
        "    case $prev in\n"
        "        --socket|--file) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
        "    esac\n"
        "    local options\n"
        "    case ${COMP_WORDS[1]} in\n";
    // Each listed command becomes one case arm; a command "read" with options socket and length
    // gives: read) options="--help --log-level -v -q --socket --length" ;;
    for (const Command& c : table) {
        if (c.summary[0] == '\0') {
            continue;
        }
        // These four come before each command's own options, which are added with a "--" prefix.
        std::string options = "--help --log-level -v -q";
        for (const OptionSpec& o : c.options) {
            options += " --" + o.name;
        }
        script += "        " + std::string(c.name) + ") options=\"" + options + "\" ;;\n";
    }
    // The catch-all arm offers nothing for a first word that names no listed command.
    script +=
        "        *) return ;;\n"
        "    esac\n"
        "    if [[ $cur == -* ]]; then\n"
        "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
        "    else\n"
        "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
        "    fi\n"
        "}\n"
        "complete -F _zorvan_shm zorvan-shm\n";
    return script;
}

}  // namespace zorvan_shm
