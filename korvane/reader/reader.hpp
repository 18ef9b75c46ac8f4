#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "korvane/api.hpp"
#include "korvane/reader/channel_data.hpp"

namespace korvane {

// Row and Col lists of the channel table, in raw-data order.
KORVANE_API std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>>
getChs(const std::string& filename);

// Every channel of the recording in physical units, mean removed, in channel-table order.
KORVANE_API std::vector<ChannelData> get_cat_envelop(const std::string& filename);

}  // namespace korvane

namespace korvane {

// The HDF5 library from Debian is built without thread safety: every use of it happens under
// this one process-wide lock, held while a file is read, never during detection.
//
// korvane and the tools' engine each carry their own copy of the reader but share one HDF5
// library in the process, so the lock must be a single object across modules, not one per
// module. The static of an inline function with default visibility is emitted as a unique
// global symbol: the dynamic linker binds every module's copy to the first one loaded, even for
// modules the interpreter loads privately.
KORVANE_API inline std::mutex& hdf5Mutex() {
    static std::mutex lock;
    return lock;
}

}  // namespace korvane
