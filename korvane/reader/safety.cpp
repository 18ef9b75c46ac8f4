#include "korvane/reader/safety.hpp"

#include <H5PLpublic.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace korvane::reader_detail {

namespace {

// Deflate, the strongest of the library's own filters, packs at most about 1032 bytes into one.
constexpr long double kMostCompression = 1100.0L;

// The library's automatic error report off while a probe may fail, restored on every path:
// a probe that fails is not the failure the caller's handlers report.
class QuietErrors {
public:
    QuietErrors() {
        if (H5Eget_auto2(H5E_DEFAULT, &previous_, &previousData_) >= 0) {
            installed_ = H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) >= 0;
        }
    }
    ~QuietErrors() {
        if (installed_) {
            H5Eset_auto2(H5E_DEFAULT, previous_, previousData_);
        }
    }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    H5E_auto2_t previous_ = nullptr;
    void* previousData_ = nullptr;
    bool installed_ = false;
};

// An identifier of the C interface, closed with its own close function.
class Handle {
public:
    using Close = herr_t (*)(hid_t);
    Handle(hid_t id, Close close) : id_(id), close_(close) {}
    ~Handle() {
        if (id_ >= 0) {
            close_(id_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }

private:
    hid_t id_;
    Close close_;
};

enum class LinkKind { Missing, Hard, External, Other };

LinkKind linkKind(hid_t file, const std::string& path) {
    // H5Lexists looks at the last link of the path without following it; the links before it
    // have been checked to be hard links already.
    if (H5Lexists(file, path.c_str(), H5P_DEFAULT) <= 0) {
        return LinkKind::Missing;
    }
    H5L_info_t info{};
    if (H5Lget_info(file, path.c_str(), &info, H5P_DEFAULT) < 0) {
        return LinkKind::Missing;
    }
    switch (info.type) {
        case H5L_TYPE_HARD:
            return LinkKind::Hard;
        case H5L_TYPE_EXTERNAL:
            return LinkKind::External;
        default:
            return LinkKind::Other;
    }
}

// Compound types nest; deeper than this no recording goes, and the walk stays bounded.
constexpr int kMaxTypeDepth = 8;
// An entry of the channel table holds a few numbers per channel; a type of kilobytes per
// entry is not a channel table, and the library would size its conversion buffers by it.
constexpr std::size_t kMaxEntrySize = 65536;

void requireMembersInside(hid_t type, int depth) {
    if (depth > kMaxTypeDepth) {
        throw std::runtime_error("Channel table type is nested too deeply");
    }
    const std::size_t size = H5Tget_size(type);
    const int members = H5Tget_nmembers(type);
    if (members < 0) {
        throw std::runtime_error("Channel table type cannot be read");
    }
    for (int i = 0; i < members; ++i) {
        const auto index = static_cast<unsigned>(i);
        const std::size_t offset = H5Tget_member_offset(type, index);
        const Handle member(H5Tget_member_type(type, index), &H5Tclose);
        if (!member.valid()) {
            throw std::runtime_error("Channel table type cannot be read");
        }
        const std::size_t memberSize = H5Tget_size(member.get());
        if (memberSize == 0 || offset > size || memberSize > size - offset) {
            throw std::runtime_error("Channel table type has a member outside its entry");
        }
        if (H5Tget_class(member.get()) == H5T_COMPOUND) {
            requireMembersInside(member.get(), depth + 1);
        }
    }
}

}  // namespace

void requireStoredInFile(const H5::H5File& file, const std::string& path) {
    const QuietErrors quiet;
    const hid_t fileId = file.getId();
    std::string prefix;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            prefix += "/";
            prefix.append(path, start, end - start);
            switch (linkKind(fileId, prefix)) {
                case LinkKind::Missing:
                    return;
                case LinkKind::Hard:
                    break;
                case LinkKind::External:
                    throw std::runtime_error("Link '" + prefix + "' leads to another file");
                case LinkKind::Other:
                    throw std::runtime_error("Link '" + prefix + "' is not a hard link");
            }
        }
        start = end + 1;
    }

    const Handle dataset(H5Dopen2(fileId, path.c_str(), H5P_DEFAULT), &H5Dclose);
    if (!dataset.valid()) {
        return;
    }
    const Handle creation(H5Dget_create_plist(dataset.get()), &H5Pclose);
    if (!creation.valid()) {
        return;
    }
    if (H5Pget_layout(creation.get()) == H5D_VIRTUAL) {
        throw std::runtime_error("Dataset '" + path + "' is virtual: its data lie in other files");
    }
    if (H5Pget_external_count(creation.get()) > 0) {
        throw std::runtime_error("Dataset '" + path + "' keeps its data in external files");
    }
}

void requireSaneChannelTable(const H5::DataSet& table) {
    const QuietErrors quiet;
    const Handle type(H5Dget_type(table.getId()), &H5Tclose);
    if (!type.valid() || H5Tget_class(type.get()) != H5T_COMPOUND) {
        return;
    }
    const std::size_t size = H5Tget_size(type.get());
    if (size == 0 || size > kMaxEntrySize) {
        throw std::runtime_error("Channel table type has an unusable size of " + std::to_string(size) + " bytes");
    }
    requireMembersInside(type.get(), 0);
    // The entries a table declares are allocated before it is read: a file of a few kilobytes
    // declaring millions of them would take gigabytes. However well compressed, the entries
    // take some of the file's bytes.
    const Handle space(H5Dget_space(table.getId()), &H5Sclose);
    const hid_t fileId = H5Iget_file_id(table.getId());
    hsize_t fileSize = 0;
    const bool known = fileId >= 0 && H5Fget_filesize(fileId, &fileSize) >= 0;
    if (fileId >= 0) H5Fclose(fileId);
    if (!known || !space.valid() || H5Sget_simple_extent_ndims(space.get()) != 1) return;
    hsize_t extent = 0;
    H5Sget_simple_extent_dims(space.get(), &extent, nullptr);
    if (static_cast<long double>(extent) * size > static_cast<long double>(fileSize) * kMostCompression) {
        throw std::runtime_error("Channel table declares " + std::to_string(extent) + " entries, more than a file of " +
                                 std::to_string(fileSize) + " bytes holds");
    }
}

bool saneNumberSize(const H5::DataType& type) {
    const std::size_t size = type.getSize();
    return size > 0 && size <= kMaxNumberBytes;
}

void requireSaneNumber(const H5::AbstractDs& object, const std::string& what) {
    const H5::DataType type = object.getDataType();
    if (!saneNumberSize(type)) {
        throw std::runtime_error(what + " stores a number in " + std::to_string(type.getSize()) + " bytes");
    }
}

void disableFilterPlugins() noexcept {
    const QuietErrors quiet;
    H5PLset_loading_state(0);
}

}  // namespace korvane::reader_detail
