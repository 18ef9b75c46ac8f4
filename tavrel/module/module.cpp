// Placeholder until the analyzer lands.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(tavrel, m) { (void)m; }
