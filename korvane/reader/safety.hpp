#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <string>

namespace korvane::reader_detail {

// Refuses an object of the recording whose bytes would not come from the recording itself:
// a link on the way that is not a hard link (an external link opens another file, a soft or
// user-defined link is never written by an acquisition system), or a dataset whose data lie
// in external files (raw storage backed by any file or FIFO named in the file) or in the
// source files of a virtual dataset. Throws std::runtime_error with a one-line reason before
// anything is read. A path that does not exist or is no dataset passes: the ordinary open
// that follows reports it as the library's own failure. Call under hdf5Mutex().
void requireStoredInFile(const H5::H5File& file, const std::string& path);

// Checks the stored type of the channel table before the library converts it into the
// reader's entries: a compound type of a sane size whose members, nested ones included, lie
// inside their compound. A type that is not compound passes and fails in the read as before.
// Throws std::runtime_error with a one-line reason. Call under hdf5Mutex().
void requireSaneChannelTable(const H5::DataSet& table);

// The most bytes a stored integer or float of a recording may take: no machine number is wider,
// and the library sizes its conversion buffers by the stored size (a damaged type of 4 GB made
// it allocate 4 GB to read one value).
constexpr std::size_t kMaxNumberBytes = 16;

// Whether `type` (a stored integer or float type) is at most kMaxNumberBytes wide.
bool saneNumberSize(const H5::DataType& type);

// Refuses a dataset or attribute that stores its number in more than kMaxNumberBytes bytes,
// before it is read; `what` names it in the one-line reason. Call under hdf5Mutex().
void requireSaneNumber(const H5::AbstractDs& object, const std::string& what);

// Switches off the loading of filter plugins: for a filter it does not build in, the library
// would otherwise load whatever shared library the plugin path (HDF5_PLUGIN_PATH or its
// default folder) offers under that filter's number, and run it. A recording with such a
// filter fails to read as a library failure. Call under hdf5Mutex() before opening a file.
void disableFilterPlugins() noexcept;

}  // namespace korvane::reader_detail
