// zorvan-shm pub and sub: publish stdin on a channel served at a socket path, and print what a
// channel publishes.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <zorvan/ipc.h>

#include "cli_io.h"
#include "cli_log.h"
#include "client_attach.h"
#include "command_timer.h"
#include "commands.h"
#include "os/deadline.h"
#include "os/retry.h"
#include "output_text.h"
#include "owned_fd.h"
#include "serve_common.h"
#include "trust_options.h"

namespace zorvan_shm {
namespace {

using Zorvan::IPC::ChannelOptions;
using Zorvan::IPC::Overflow;
using Zorvan::IPC::Publisher;
using Zorvan::IPC::Subscriber;
using Zorvan::platform::retry_on_eintr;

constexpr char kDefaultName[] = "zorvan-shm";
// What the channel accepts (Publisher::create() refuses anything else).
constexpr std::uint64_t kMaxMessageSize = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxCapacity = std::uint64_t{1} << 20;
// stdin is read this much at a time in text mode (lines longer than this are gathered).
constexpr size_t kReadChunk = 64 * 1024;
// While the ring is full under --overflow block, the wait for room is cut into steps this long,
// so that a stop signal is seen in between.
constexpr int kRoomWaitStepMs = 100;
// About 100 years: a longer --timeout is taken as this.
constexpr std::uint64_t kLongestWaitMs = 100ull * 365 * 24 * 3600 * 1000;

const struct {
    const char* word;
    Overflow policy;
} kOverflowWords[] = {
    {"block", Overflow::Block}, {"fail", Overflow::Fail}, {"overwrite", Overflow::Overwrite}};

const char* overflow_word(Overflow policy) {
    for (const auto& o : kOverflowWords) {
        if (o.policy == policy) {
            return o.word;
        }
    }
    return "";
}

// --message-size, --capacity and --overflow, checked as Publisher::create() checks them.
ChannelOptions channel_options(const ParsedArgs& args) {
    ChannelOptions options;
    if (const auto size = args.size("message-size")) {
        if (*size == 0 || *size > kMaxMessageSize) {
            throw UsageError("--message-size: a message holds 1 to " +
                             std::to_string(kMaxMessageSize) + " bytes");
        }
        options.message_size = static_cast<size_t>(*size);
    }
    if (const auto capacity = args.size("capacity")) {
        if (*capacity == 0 || *capacity > kMaxCapacity || (*capacity & (*capacity - 1)) != 0) {
            throw UsageError("--capacity: " + std::to_string(*capacity) +
                             " is not a power of two from 1 to " + std::to_string(kMaxCapacity));
        }
        options.capacity = static_cast<size_t>(*capacity);
    }
    if (const auto word = args.get("overflow")) {
        const auto it = std::find_if(std::begin(kOverflowWords), std::end(kOverflowWords),
                                     [&](const auto& o) { return *word == o.word; });
        if (it == std::end(kOverflowWords)) {
            throw UsageError("--overflow: '" + *word + "' is not one of block, fail, overwrite");
        }
        options.overflow = it->policy;
    }
    return options;
}

// "1 message", "3 messages".
std::string messages(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " message" : " messages");
}

// Publishes stdin, a line (or in binary mode a read) at a time, until it ends, a stop signal
// comes or publishing fails.
class StdinPublisher {
  public:
    enum class End { kInput, kSignal, kFailed };

    StdinPublisher(Publisher& publisher, int signals, bool binary)
        : publisher_(publisher),
          signals_(signals),
          binary_(binary),
          message_size_(publisher.options().message_size) {}

    End run() {
        const size_t buffer_size = binary_ ? message_size_ : kReadChunk;
        buffer_.reset(new (std::nothrow) char[buffer_size]);
        if (!buffer_) {
            failure_ = "no memory for a message of " + std::to_string(buffer_size) + " bytes";
            return End::kFailed;
        }
        for (;;) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                failure_ = std::string("cannot wait for input: ") + std::strerror(errno);
                return End::kFailed;
            }
            if (fds[1].revents != 0 && took_signal()) {
                return End::kSignal;
            }
            if (fds[0].revents == 0) {
                continue;
            }
            const ssize_t n =
                retry_on_eintr([&] { return read(STDIN_FILENO, buffer_.get(), buffer_size); });
            if (n < 0) {
                failure_ = std::string("cannot read stdin: ") + std::strerror(errno);
                return End::kFailed;
            }
            const std::optional<End> end = binary_ ? publish_read(static_cast<size_t>(n))
                                                   : publish_lines(static_cast<size_t>(n));
            if (end) {
                return *end;
            }
        }
    }

    std::uint64_t published() const { return published_; }
    int signal_number() const { return signal_number_; }
    const std::string& failure() const { return failure_; }

  private:
    // One read of stdin, of `n` bytes (0: its end), as one message.
    std::optional<End> publish_read(size_t n) {
        if (n == 0) {
            return End::kInput;
        }
        return publish(buffer_.get(), n);
    }

    // `n` more bytes of text (0: its end): every line they complete is published.
    std::optional<End> publish_lines(size_t n) {
        // What was kept is the start of a line: no newline is looked for in it again.
        const size_t from = pending_.size();
        pending_.append(buffer_.get(), n);
        size_t start = 0;
        for (size_t newline;
             (newline = pending_.find('\n', std::max(start, from))) != std::string::npos;
             start = newline + 1) {
            if (const auto end = publish_line(start, newline - start)) {
                return end;
            }
        }
        pending_.erase(0, start);
        if (n == 0) {
            // A last line without a newline is a line too.
            if (!pending_.empty()) {
                if (const auto end = publish_line(0, pending_.size())) {
                    return end;
                }
            }
            return End::kInput;
        }
        if (pending_.size() > message_size_) {
            return too_long();
        }
        return std::nullopt;
    }

    std::optional<End> publish_line(size_t start, size_t len) {
        if (len > message_size_) {
            return too_long();
        }
        return publish(pending_.data() + start, len);
    }

    End too_long() {
        failure_ = "line " + std::to_string(published_ + 1) + " is longer than a message holds (" +
                   std::to_string(message_size_) +
                   " bytes, see --message-size); the lines before it were published";
        return End::kFailed;
    }

    // Sends one message; under --overflow block waits for room as long as it takes, or until a
    // stop signal comes.
    std::optional<End> publish(const char* data, size_t len) {
        for (;;) {
            if (lines_only_on_success(
                    [&] { return publisher_.send(data, len, kRoomWaitStepMs); }) == 0) {
                ++published_;
                return std::nullopt;
            }
            if (errno == ETIMEDOUT) {
                if (took_signal()) {
                    return End::kSignal;
                }
                continue;
            }
            if (errno == EAGAIN && publisher_.options().overflow == Overflow::Fail) {
                failure_ =
                    "the ring is full: a subscriber has not read its oldest message "
                    "(--overflow fail); " +
                    messages(published_) + (published_ == 1 ? " was" : " were") + " published";
            } else {
                failure_ = std::string("cannot publish: ") + std::strerror(errno);
            }
            return End::kFailed;
        }
    }

    // True when a stop signal has come; its number is kept.
    bool took_signal() {
        signalfd_siginfo info;
        const ssize_t n = retry_on_eintr([&] { return read(signals_, &info, sizeof(info)); });
        if (n != static_cast<ssize_t>(sizeof(info))) {
            return false;
        }
        signal_number_ = static_cast<int>(info.ssi_signo);
        return true;
    }

    Publisher& publisher_;
    const int signals_;
    const bool binary_;
    const size_t message_size_;
    std::unique_ptr<char[]> buffer_;
    std::string pending_;  // text read but not published yet: the start of a line
    std::uint64_t published_ = 0;
    int signal_number_ = 0;
    std::string failure_;
};

// The --count value: a number of messages, at least 1.
std::optional<std::uint64_t> count_option(const ParsedArgs& args) {
    const auto text = args.get("count");
    if (!text) {
        return std::nullopt;
    }
    const bool digits = !text->empty() && std::all_of(text->begin(), text->end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
    const auto count = digits ? parse_size(*text) : std::nullopt;
    if (!count || *count == 0) {
        throw UsageError("--count: '" + *text + "' is not a number of messages (1 or more)");
    }
    return count;
}

}  // namespace

int run_pub(const ParsedArgs& args) {
    const std::string path = socket_path_option(args);
    const std::string name = args.get("name").value_or(kDefaultName);
    const ChannelOptions options = channel_options(args);
    const Zorvan::IPC::ServeOptions serve_opts = serve_options(args);

    // Blocked before the server thread exists, so that it inherits the mask: the signals wait
    // on the descriptor below instead of ending the process.
    sigset_t stop_signals;
    if (!block_stop_signals(stop_signals)) {
        print_error("cannot block SIGINT, SIGTERM and SIGHUP");
        return kExitFailed;
    }
    const OwnedFd signals(signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals) {
        print_error(std::string("cannot watch for SIGINT, SIGTERM and SIGHUP: ") +
                    std::strerror(errno));
        return kExitFailed;
    }

    // As in serve: the library's lines about a failing start are dropped for the tool's line.
    HeldLibraryLines held;
    std::string why;
    std::unique_ptr<Publisher> publisher;
    if (path_servable(path, why)) {
        publisher = Publisher::create(name, options);
        if (!publisher) {
            why = std::string("cannot create the channel: ") + std::strerror(errno);
        }
    }
    if (publisher && publisher->serve(path, serve_opts) < 0) {
        why = std::strerror(errno);
        publisher.reset();
    }
    if (!publisher) {
        held.discard();
        print_error("cannot serve at " + printable(path) + ": " + why);
        return kExitFailed;
    }
    held.release();
    if (!write_result("serving channel '" + printable(name) + "' at " + printable(path) +
                      " (message size " + std::to_string(options.message_size) + ", capacity " +
                      std::to_string(options.capacity) + ", overflow " +
                      overflow_word(options.overflow) + ")\n")) {
        return kExitFailed;
    }

    StdinPublisher input(*publisher, signals.get(), args.has("binary"));
    const StdinPublisher::End end = input.run();
    // Serving stops and the socket file goes; subscribers read what was published, then end.
    publisher.reset();
    if (end == StdinPublisher::End::kFailed) {
        print_error(input.failure());
        return kExitFailed;
    }
    const std::string reason = end == StdinPublisher::End::kSignal
                                   ? stop_signal_name(input.signal_number())
                                   : "end of input";
    return write_result("stopped serving at " + printable(path) + " after " +
                        messages(input.published()) + " (" + reason + ")\n")
               ? kExitOk
               : kExitFailed;
}

int run_sub(const ParsedArgs& args) {
    const std::string path = socket_path_option(args);
    const auto count = count_option(args);
    const bool json = args.has("json");
    // --timeout bounds the attach and then each wait for a message; without it the wait has
    // no limit, and attaching gives up after the usual time.
    const ClientLimits limits = client_limits(args, std::nullopt);
    std::unique_ptr<Subscriber> subscriber;
    {
        CommandTimer timer(limits.limit_ms);
        subscriber =
            subscribe(path, limits, timer,
                      args.has("timeout") ? std::nullopt : std::optional(kDefaultClientLimitMs));
    }
    if (!subscriber) {
        return kExitFailed;
    }
    const std::int64_t wait_ms =
        limits.limit_ms ? static_cast<std::int64_t>(std::min(*limits.limit_ms, kLongestWaitMs))
                        : -1;
    std::uint64_t received = 0;
    std::uint64_t lost_told = 0;
    while (!count || received < *count) {
        const Zorvan::platform::Deadline deadline(wait_ms);
        size_t size = 0;
        const void* data = nullptr;
        {
            HeldLibraryLines held;
            // A limit beyond what one call takes is waited out a call at a time.
            do {
                data = subscriber->peek(&size, deadline.bounded() ? deadline.remaining_ms() : -1);
            } while (data == nullptr && errno == ETIMEDOUT && !deadline.passed());
            if (data == nullptr) {
                held.discard();
            }
        }
        if (data == nullptr) {
            if (errno == EPIPE) {
                return kExitOk;  // the publisher is gone and everything it sent was read
            }
            if (errno == ETIMEDOUT) {
                print_error("timed out: no message within " + seconds_text(*limits.limit_ms) +
                            " s");
            } else if (errno == EPROTO) {
                print_error("the publisher at " + printable(path) +
                            " wrote what no message can be");
            } else {
                print_error("cannot receive from the channel at " + printable(path) + ": " +
                            std::strerror(errno));
            }
            return kExitFailed;
        }
        // Numbered from the first message published after this subscriber attached: messages
        // overwritten before it read them leave a gap.
        const std::uint64_t lost = subscriber->lost();
        const std::uint64_t seq = received + lost;
        const std::string line =
            json ? JsonObject()
                       .add("seq", seq)
                       .add("size", static_cast<std::uint64_t>(size))
                       .add("data", base64(data, size))
                       .line()
                 : printable(std::string(static_cast<const char*>(data), size)) + "\n";
        subscriber->release();
        ++received;
        if (lost > lost_told && !quiet()) {
            const std::uint64_t skipped = lost - lost_told;
            print_error(messages(skipped) + (skipped == 1 ? " was" : " were") +
                        " overwritten before this subscriber read " +
                        (skipped == 1 ? "it" : "them"));
        }
        lost_told = lost;
        if (!write_result(line)) {
            return kExitFailed;
        }
    }
    return kExitOk;
}

}  // namespace zorvan_shm
