#include "korvane/reader/attributes.hpp"

#include <cstdint>
#include <stdexcept>

#include "korvane/reader/safety.hpp"

namespace korvane::reader_detail {

namespace {

// A recording's scalar is read whole into one 8-byte value; an object of any other size would
// be written past that value (or leave it unset), so it is refused before the read.
void requireOneValue(const H5::DataSpace& space, const std::string& what) {
    // Counts elements, not dimensions: a scalar and a one-element array both pass, while an empty
    // object is refused.
    if (space.getSimpleExtentNpoints() != 1) {
        throw std::runtime_error(what + " does not hold exactly one value");
    }
}

// Datasets and attributes take their read arguments in opposite orders.
void readWhole(const H5::DataSet& dataset, const H5::PredType& type, void* value) { dataset.read(value, type); }
void readWhole(const H5::Attribute& attribute, const H5::PredType& type, void* value) { attribute.read(type, value); }

// Serves datasets and attributes alike through the readWhole overloads. The caller supplies the
// message for an unsupported type, since its wording differs between the two; strings and compound
// types end there.
template <class Object>
double readNumber(const Object& object, const char* unsupported, const std::string& what) {
    switch (object.getTypeClass()) {
        case H5T_INTEGER: {
            // Both checks must stay ahead of readWhole, which writes as many elements as the
            // object holds to the address of one local variable.
            requireOneValue(object.getSpace(), what);
            requireSaneNumber(object, what);
            std::int32_t value = 0;
            readWhole(object, H5::PredType::NATIVE_INT32, &value);
            return static_cast<double>(value);
        }
        case H5T_FLOAT: {
            requireOneValue(object.getSpace(), what);
            requireSaneNumber(object, what);
            double value = 0.0;
            // The library converts from the stored format, so a 32-bit float is widened here.
            readWhole(object, H5::PredType::NATIVE_DOUBLE, &value);
            return value;
        }
        default:
            throw std::runtime_error(unsupported);
    }
}

// HDF5 1.12 brought a new info struct and call, hence the two branches; either way only the basic
// fields, which include the type, are requested.
H5O_type_t objectType(const H5::H5File& file, const std::string& objectPath) {
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info{};
    const herr_t status = H5Oget_info_by_name3(file.getId(), objectPath.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT);
#else
    H5O_info_t info{};
    const herr_t status = H5Oget_info_by_name2(file.getId(), objectPath.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT);
#endif
    // A link that exists but leads nowhere (a dangling soft link) is a library failure.
    if (status < 0) {
        // The C call reports failure by its return value, so it is turned into the exception type
        // the C++ wrapper throws, and readAttr handles both in the same way.
        throw H5::Exception("readAttr", "H5Oget_info_by_name failed");
    }
    return info.type;
}

}  // namespace

double readScalarValue(const H5::H5File& file, const std::string& datasetPath) {
    const H5::DataSet dataset = file.openDataSet(datasetPath);
    return readNumber(dataset, "Unsupported data type", "Dataset '" + datasetPath + "'");
}

double readAttribute(const H5::H5File& file, const std::string& objectPath, const std::string& name) {
    const std::string what = "Attribute '" + name + "'";
    if (objectPath.empty() || objectPath == "/") {
        const H5::Group root = file.openGroup("/");
        if (!root.attrExists(name)) {
            throw std::runtime_error("Attribute '" + name + "' does not exist in root");
        }
        const H5::Attribute attribute = root.openAttribute(name);
        return readNumber(attribute, "Unsupported attribute data type", what);
    }
    if (H5Lexists(file.getId(), objectPath.c_str(), H5P_DEFAULT) <= 0) {
        throw std::runtime_error("Object path '" + objectPath + "' does not exist");
    }
    switch (objectType(file, objectPath)) {
        case H5O_TYPE_GROUP: {
            H5::Attribute attribute;
            {
                const H5::Group group = file.openGroup(objectPath);
                if (!group.attrExists(name)) {
                    throw std::runtime_error("Attribute '" + name + "' does not exist in group");
                }
                attribute = group.openAttribute(name);
            }
            return readNumber(attribute, "Unsupported attribute data type", what);
        }
        case H5O_TYPE_DATASET: {
            H5::Attribute attribute;
            {
                const H5::DataSet dataset = file.openDataSet(objectPath);
                if (!dataset.attrExists(name)) {
                    throw std::runtime_error("Attribute '" + name + "' does not exist in dataset");
                }
                attribute = dataset.openAttribute(name);
            }
            return readNumber(attribute, "Unsupported attribute data type", what);
        }
        default:
            throw std::runtime_error("Unsupported object type");
    }
}

}  // namespace korvane::reader_detail
