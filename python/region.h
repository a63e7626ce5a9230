// The Region class of the module (region.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace zorvan_python {

// Adds the class Region to the module, with buffer slots that count the views it gives out.
void define_region_class(pybind11::module_& m);

}  // namespace zorvan_python
