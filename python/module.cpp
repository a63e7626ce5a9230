// The Python module zorvan_ipc: shared memory regions and channels over the library's C
// interface. Each part of it is defined in a file of its own; this puts them together.
#include <pybind11/pybind11.h>

#include "channel.h"
#include "log_bridge.h"
#include "region.h"

PYBIND11_MODULE(zorvan_ipc, m) {
    m.doc() = "Shared memory regions, and channels of messages through them, passed between "
              "processes over Unix-domain sockets.";
    m.attr("__version__") = ZORVAN_IPC_VERSION;  // the library's, which this module is built with
    zorvan_python::define_region_class(m);
    zorvan_python::define_channel_classes(m);
    zorvan_python::define_log_functions(m);
    zorvan_python::start_log_bridge();
}
