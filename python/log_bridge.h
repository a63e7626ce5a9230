// The bridge that carries the library's log lines to Python (log_bridge.cpp): what a call of
// the module does with the lines it causes, and the module's log functions.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <set>

namespace zorvan_python {

// One call of the module on this thread, from before it calls the library to its end: the
// lines the thread logs meanwhile are held, and for serve() the queue keeps every later line
// back as well, until the call says how it ended. The GIL is held when the object is made and
// when it ends.
class CallLog {
  public:
    enum Kind { kPlain, kServe };

    explicit CallLog(Kind kind = kPlain);
    ~CallLog();
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    // The call succeeded: its lines go to the handler.
    void succeeded();

    // The call failed and is about to raise: its lines go to the handler, unless they would
    // only be printed by logging's last resort, next to the exception that says the same.
    void failed();

  private:
    void end(bool discard);

    bool ended_ = false;
    bool serving_ = false;
    uint64_t began_ = 0;
    std::multiset<uint64_t>::iterator serve_;
};

// Hands the queued lines to the handler. The GIL is held.
void drain();

// Adds set_log_level() and set_log_handler() to the module.
void define_log_functions(pybind11::module_& m);

// Makes the module the library's log sink for good, takes the queue's lock around fork() and
// gives the library's lines back to standard output when the interpreter exits.
void start_log_bridge();

}  // namespace zorvan_python
