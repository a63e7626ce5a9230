/*
 * Turns LsRow values into ls output. format_table renders each row into strings through
 * table_cells. It measures the widest cell in every column, header included, and pads each column
 * to that width plus two spaces. format_json writes one object per row, printing null for any
 * value that is not set. Both formats share the helpers for kinds, pid lists and numbers. Seal
 * names appear only in the table.
 */
#include "ls_output.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>

#include "output_text.h"

namespace zorvan_shm {
namespace {

#ifndef F_SEAL_FUTURE_WRITE
// These fallbacks cover headers that lack the two newer seal flags, so their names are still
// printed when a region has them.
#define F_SEAL_FUTURE_WRITE 0x0010
#endif
#ifndef F_SEAL_EXEC
#define F_SEAL_EXEC 0x0020
#endif

const char* kind_word(LsRow::Kind kind) {
    switch (kind) {
        case LsRow::Kind::kServer:
            return "server";
        case LsRow::Kind::kRegion:
            return "region";
        case LsRow::Kind::kStale:
            return "stale";
        case LsRow::Kind::kChannel:
            return "channel";
    }
    // Reached only for a value outside the enum's named cases.
    return "";
}

// Known seals are named in a fixed order and joined by commas: a region with SEAL and WRITE set
// gives "seal,write". When no known bit is set, the result is "none", and unknown bits are not
// shown.
std::string seal_words(int seals) {
    const struct {
        int seal;
        const char* word;
    } known[] = {{F_SEAL_SEAL, "seal"},
                 {F_SEAL_SHRINK, "shrink"},
                 {F_SEAL_GROW, "grow"},
                 {F_SEAL_WRITE, "write"},
                 {F_SEAL_FUTURE_WRITE, "future-write"},
                 {F_SEAL_EXEC, "exec"}};
    std::string words;
    for (const auto& k : known) {
        if ((seals & k.seal) != 0) {
            words += (words.empty() ? "" : ",") + std::string(k.word);
        }
    }
    return words.empty() ? "none" : words;
}

std::string pid_list(const std::vector<pid_t>& pids, const char* separator) {
    std::string text;
    for (const pid_t pid : pids) {
        // The pids {12, 40} with "," give "12,40"; an empty list gives "".
        text += (text.empty() ? "" : separator) + std::to_string(pid);
    }
    return text;
}

template <typename T>
std::string table_number(const std::optional<T>& value) {
    return value ? std::to_string(*value) : "-";
}

// Control characters would break the table's lines: they are shown escaped.
std::string table_text(const std::optional<std::string>& text) {
    if (!text) {
        return "-";
    }
    return printable(*text);
}

// The cells must match the header's twelve columns in order and count, because format_table takes
// each column's width from the header's position. Subscribers are shown only as a count here,
// while the JSON lists each subscriber's pid and lag.
std::vector<std::string> table_cells(const LsRow& row) {
    return {kind_word(row.kind),
            table_text(row.socket),
            table_number(row.pid),
            table_text(row.command),
            table_number(row.uid),
            table_text(row.name),
            table_number(row.size),
            row.writable ? (*row.writable ? "yes" : "no") : "-",
            row.seals ? seal_words(*row.seals) : "-",
            row.holders.empty() ? "-" : pid_list(row.holders, ","),
            row.mappers.empty() ? "-" : pid_list(row.mappers, ","),
            row.subscribers ? std::to_string(row.subscribers->size()) : "-"};
}

template <typename T>
std::string json_number(const std::optional<T>& value) {
    return value ? std::to_string(*value) : "null";
}

// null, or an array of {"pid":P,"lag":N} objects (lag null when unknown).
std::string subscriber_list(const std::optional<std::vector<LsSubscriber>>& subscribers) {
    if (!subscribers) {
        return "null";
    }
    std::string out = "[";
    for (const LsSubscriber& s : *subscribers) {
        // out.size() > 1 means at least one object already follows the "[", so a comma is needed
        // first.
        out += out.size() > 1 ? "," : "";
        out += "{\"pid\":" + std::to_string(s.pid) + ",\"lag\":" + json_number(s.lag) + "}";
    }
    return out + "]";
}

}  // namespace

std::string format_table(const std::vector<LsRow>& rows, bool header) {
    std::vector<std::vector<std::string>> lines = {{"KIND", "SOCKET", "PID", "COMMAND", "UID",
                                                    "NAME", "SIZE", "WRITABLE", "SEALS",
                                                    "HOLDERS", "MAPPERS", "SUBSCRIBERS"}};
    for (const LsRow& row : rows) {
        lines.push_back(table_cells(row));
    }
    // There is one width per header column, and every row from table_cells has the same number of
    // cells.
    std::vector<size_t> widths(lines.front().size(), 0);
    for (const auto& cells : lines) {
        for (size_t c = 0; c < cells.size(); ++c) {
            widths[c] = std::max(widths[c], cells[c].size());
        }
    }
    std::string out;
    // The header always counts toward the widths, even when it is not printed, so every column is
    // at least as wide as its title.
    for (size_t i = header ? 0 : 1; i < lines.size(); ++i) {
        const auto& cells = lines[i];
        std::string line;
        for (size_t c = 0; c < cells.size(); ++c) {
            line += cells[c];
            if (c + 1 < cells.size()) {
                // Padding follows every cell but the last, so lines end without trailing spaces. A
                // 3-character cell in a 6-wide column gets 3 + 2 = 5 spaces.
                line.append(widths[c] - cells[c].size() + 2, ' ');
            }
        }
        out += line + "\n";
    }
    return out;
}

std::string format_json(const std::vector<LsRow>& rows) {
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const LsRow& r = rows[i];
        out += i == 0 ? "\n" : ",\n";
        out += std::string("{\"kind\":\"") + kind_word(r.kind) + "\"";
        out += ",\"socket\":" + (r.socket ? json_string(*r.socket) : "null");
        out += ",\"pid\":" + json_number(r.pid);
        out += ",\"command\":" + (r.command ? json_string(*r.command) : "null");
        out += ",\"uid\":" + json_number(r.uid);
        out += ",\"name\":" + (r.name ? json_string(*r.name) : "null");
        out += ",\"size\":" + json_number(r.size);
        out += std::string(",\"writable\":") +
               (r.writable ? (*r.writable ? "true" : "false") : "null");
        // holders and mappers are always arrays, empty when there are none, never null. Seals are
        // not among the JSON fields.
        out += ",\"holders\":[" + pid_list(r.holders, ",") + "]";
        out += ",\"mappers\":[" + pid_list(r.mappers, ",") + "]";
        out += ",\"subscribers\":" + subscriber_list(r.subscribers) + "}";
    }
    // No rows gives "[]\n"; otherwise the closing bracket goes on a line of its own.
    return out + (rows.empty() ? "]\n" : "\n]\n");
}

}  // namespace zorvan_shm
