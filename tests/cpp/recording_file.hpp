#pragma once

// Recordings written with the library's C++ interface, piece by piece, so that each test file
// builds the well-formed layout or the one flaw it needs. Only for tests that link HDF5.

#include <H5Cpp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane_test {

inline void writeScalar(H5::Group& group, const std::string& name, double value) {
    const H5::DataSpace one(H5S_SCALAR);
    group.createDataSet(name, H5::PredType::NATIVE_DOUBLE, one).write(&value, H5::PredType::NATIVE_DOUBLE);
}

inline void writeAttribute(H5::H5Object& object, const std::string& name, double value) {
    const H5::DataSpace one(H5S_SCALAR);
    object.createAttribute(name, H5::PredType::NATIVE_DOUBLE, one).write(H5::PredType::NATIVE_DOUBLE, &value);
}

// /3BRecInfo/3BRecVars with its six scalars: a 12-bit range of +-4125 and no inversion.
inline void writeRecordingVariables(H5::H5File& file, double frames, double samplingRate) {
    file.createGroup("/3BRecInfo");
    H5::Group vars = file.createGroup("/3BRecInfo/3BRecVars");
    writeScalar(vars, "NRecFrames", frames);
    writeScalar(vars, "SamplingRate", samplingRate);
    writeScalar(vars, "SignalInversion", 1.0);
    writeScalar(vars, "MaxVolt", 4125.0);
    writeScalar(vars, "MinVolt", -4125.0);
    writeScalar(vars, "BitDepth", 12.0);
}

// The four conversion attributes on the root group that map codes 0 .. 4095 onto +-4125.
inline void writeConversionAttributes(H5::H5File& file) {
    H5::Group root = file.openGroup("/");
    writeAttribute(root, "MinAnalogValue", -4125.0);
    writeAttribute(root, "MaxAnalogValue", 4125.0);
    writeAttribute(root, "MinDigitalValue", 0.0);
    writeAttribute(root, "MaxDigitalValue", 4095.0);
}

// /3BData/Raw: the samples, flat or as a dataset of the given dimensions.
inline void writeRawSamples(H5::H5File& file, const std::vector<std::int16_t>& samples,
                            std::vector<hsize_t> dims = {}) {
    if (dims.empty()) dims = {samples.size()};
    H5::Group data = file.createGroup("/3BData");
    H5::DataSet raw = data.createDataSet("Raw", H5::PredType::NATIVE_INT16,
                                         H5::DataSpace(static_cast<int>(dims.size()), dims.data()));
    if (!samples.empty()) raw.write(samples.data(), H5::PredType::NATIVE_INT16);
}

}  // namespace korvane_test
