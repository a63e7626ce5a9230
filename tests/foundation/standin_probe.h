// Looks at the stand-in libandroid.so from a test: whether the library under test loaded it,
// and how often it called the stand-in's functions.
#pragma once

#include <dlfcn.h>

#include <string>

namespace zorvan_test {

class StandinProbe {
  public:
    // Takes a reference to the stand-in only if it is already loaded.
    StandinProbe() : handle_(dlopen("libandroid.so", RTLD_LAZY | RTLD_NOLOAD)) {}
    ~StandinProbe() {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }
    StandinProbe(const StandinProbe&) = delete;
    StandinProbe& operator=(const StandinProbe&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // Calls of ASharedMemory_create / _getSize / _setProt so far; -1 when not loaded.
    int create_calls() const { return counter("zorvan_standin_create_calls"); }
    int get_size_calls() const { return counter("zorvan_standin_get_size_calls"); }
    int set_prot_calls() const { return counter("zorvan_standin_set_prot_calls"); }

  private:
    int counter(const char* symbol) const {
        if (handle_ == nullptr) {
            return -1;
        }
        auto fn = reinterpret_cast<int (*)()>(dlsym(handle_, symbol));
        return fn != nullptr ? fn() : -1;
    }

    void* handle_;
};

}  // namespace zorvan_test
