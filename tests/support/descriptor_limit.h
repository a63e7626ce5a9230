// Running a process out of descriptors on purpose: a lowered soft RLIMIT_NOFILE, with the free
// numbers below it taken, and both given back at the end.
#pragma once

#include <sys/resource.h>

#include <set>
#include <vector>

namespace zorvan_test {

// Lowers the soft RLIMIT_NOFILE and fills every free number below it, so that exactly
// `spare` more descriptors can be opened. release() frees more; restore() and the destructor
// close the filling and restore the limit.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(int spare);

    // For a limit that must come later (a server's socket made first, in the next number):
    // fills only the free numbers below the highest open descriptor, so that the descriptors
    // made next take the numbers above it in order, and leaves the limit to lower().
    struct LowerLater {};
    explicit DescriptorLimit(LowerLater);

    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    bool ok() const { return ok_; }
    // Sets the soft limit so that the numbers up to `spare` above the highest descriptor open
    // at construction can be in use, those made since counting. False, with errno, on failure.
    bool lower(int spare);
    void release(int count);
    // The open descriptors other than the filling, listed through a slot lent for the
    // moment: only while no other thread of this process makes descriptors.
    std::set<int> open_fds();
    void restore();

  private:
    int highest_ = 2;
    rlimit saved_{};
    std::vector<int> filler_;
    bool ok_ = false;
    bool lowered_ = false;
    bool restored_ = false;
};

}  // namespace zorvan_test
