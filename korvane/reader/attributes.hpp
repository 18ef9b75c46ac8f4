#pragma once

#include <H5Cpp.h>

#include <string>

namespace korvane::reader_detail {

// The single value of a dataset of the open recording. Integers are read through a native
// 32-bit signed integer, floats as native doubles; another type class is "Unsupported data
// type". Where its bytes are stored is not checked here (requireStoredInFile). No handler of
// its own: library exceptions pass through.
double readScalarValue(const H5::H5File& file, const std::string& datasetPath);

// The single value of attribute `name` on the object at `objectPath` ("" or "/" is the root
// group), read as readScalarValue reads. An attribute that is missing, not a number or not one
// value is a std::runtime_error naming it; library exceptions pass through.
double readAttribute(const H5::H5File& file, const std::string& objectPath, const std::string& name);

}  // namespace korvane::reader_detail
