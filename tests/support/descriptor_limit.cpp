/*
 * Leaves the process a chosen number of free descriptor slots. Each free number below the highest
 * open one is filled with a close-on-exec copy of stderr. RLIMIT_NOFILE is then lowered to just
 * above that, the remaining numbers are filled, and `spare` fillers are given back. restore undoes
 * both, once.
 */
#include "descriptor_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_support.h"

namespace zorvan_test {

DescriptorLimit::DescriptorLimit(LowerLater) {
    const std::set<int> open = zorvan_test::open_fds();
    highest_ = open.empty() ? 2 : *open.rbegin();
    // The lowest free number each time, until none is left below the highest.
    while (true) {
        // F_DUPFD from 0 yields the lowest free number, so each pass fills the next gap.
        const int fd = fcntl(2, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            if (errno != EMFILE) {
                ADD_FAILURE() << "F_DUPFD: " << std::strerror(errno);
                return;
            }
            break;
        }
        // A number above highest_ means no gap is left, and that number is not kept.
        if (fd > highest_) {
            close(fd);
            break;
        }
        filler_.push_back(fd);
    }
    ok_ = true;
}

DescriptorLimit::DescriptorLimit(int spare) : DescriptorLimit(LowerLater{}) {
    if (!ok_) {
        return;
    }
    ok_ = false;
    if (!lower(spare)) {
        ADD_FAILURE() << "lowering RLIMIT_NOFILE: " << std::strerror(errno);
        return;
    }
    // Fill the numbers up to the limit too, then give back `spare` of them.
    while (true) {
        const int fd = fcntl(2, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            if (errno != EMFILE) {
                ADD_FAILURE() << "F_DUPFD: " << std::strerror(errno);
                return;
            }
            break;
        }
        filler_.push_back(fd);
    }
    release(spare);
    ok_ = true;
}

DescriptorLimit::~DescriptorLimit() {
    restore();
}

bool DescriptorLimit::lower(int spare) {
    // saved_ is read only on the first lowering, so restore always puts back the original limit.
    if (!lowered_ && getrlimit(RLIMIT_NOFILE, &saved_) < 0) {
        return false;
    }
    rlimit lowered = saved_;
    // For example, highest_ 9 and spare 3 give a limit of 13; numbers 10 to 12 are then filled and
    // released, leaving three free.
    lowered.rlim_cur = static_cast<rlim_t>(highest_ + 1 + spare);
    if (setrlimit(RLIMIT_NOFILE, &lowered) < 0) {
        return false;
    }
    lowered_ = true;
    return true;
}

void DescriptorLimit::release(int count) {
    // Closes the newest fillers first, which are the highest numbers.
    for (int i = 0; i < count && !filler_.empty(); ++i) {
        close(filler_.back());
        filler_.pop_back();
    }
}

std::set<int> DescriptorLimit::open_fds() {
    if (filler_.empty()) {
        return zorvan_test::open_fds();
    }
    // One slot is freed during the listing and then taken back from lent upward; filler numbers
    // are removed from the result.
    const int lent = filler_.back();
    close(lent);
    std::set<int> fds = zorvan_test::open_fds();
    if (fcntl(2, F_DUPFD_CLOEXEC, lent) != lent) {
        ADD_FAILURE() << "the lent descriptor slot was taken meanwhile";
    }
    for (int fd : filler_) {
        fds.erase(fd);
    }
    return fds;
}

void DescriptorLimit::restore() {
    if (restored_) {
        return;
    }
    restored_ = true;
    if (lowered_) {
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    release(static_cast<int>(filler_.size()));
}

}  // namespace zorvan_test
