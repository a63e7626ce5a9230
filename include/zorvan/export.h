// Symbol visibility for the public API of libzorvan_ipc.
#pragma once

#if defined(_WIN32)
#define ZORVAN_EXPORT
#define ZORVAN_HIDDEN
#else
#define ZORVAN_EXPORT __attribute__((visibility("default")))
// Keeps a private member of an exported class out of the library's interface.
#define ZORVAN_HIDDEN __attribute__((visibility("hidden")))
#endif
