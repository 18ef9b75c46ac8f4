#pragma once

#include <H5Cpp.h>

#include <string>

namespace korvane::reader_detail {

// The single value of a dataset of the open recording. Integers are read through a native
// 32-bit signed integer, floats as native doubles; another type class is "Unsupported data
// type". No handler of its own: library exceptions pass through.
double readScalar(const H5::H5File& file, const std::string& datasetPath);

// The single value of attribute `name` on the object at `objectPath` ("" or "/" is the root
// group), read as readScalar reads. Every failure is reported on standard error and rethrown.
double readAttr(const H5::H5File& file, const std::string& objectPath, const std::string& name);

}  // namespace korvane::reader_detail
