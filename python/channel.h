// The Publisher and Subscriber classes of the module (channel.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace zorvan_python {

// Adds the classes Publisher and Subscriber to the module, with the context managers that
// their loan() and peek() return and the buffers those hand out.
void define_channel_classes(pybind11::module_& m);

}  // namespace zorvan_python
