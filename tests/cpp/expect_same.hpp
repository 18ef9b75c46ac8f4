#pragma once

// Bit-for-bit comparisons of the detector's outputs, shared by the tests that hold a faster
// form against the plain one.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <utility>

#include "korvane/detect/detector.hpp"

namespace korvane_test {

// The same bits (NaN equals NaN of the same bits).
inline bool sameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Every field of a channel's diagnostics, the floating-point ones bit for bit.
inline void expectSameDiagnostics(const korvane::ChannelDiagnostics& got, const korvane::ChannelDiagnostics& want,
                                  const std::string& what) {
    EXPECT_EQ(got.hasBaseline, want.hasBaseline) << what;
    EXPECT_EQ(got.baselineFirst, want.baselineFirst) << what;
    EXPECT_EQ(got.baselineLast, want.baselineLast) << what;
    EXPECT_EQ(got.baselinePass, want.baselinePass) << what;
    EXPECT_EQ(got.baselineCutShort, want.baselineCutShort) << what;
    EXPECT_EQ(got.amplitudeCandidates, want.amplitudeCandidates) << what;
    EXPECT_EQ(got.discharges, want.discharges) << what;
    const std::pair<const char*, std::pair<double, double>> values[] = {
        {"baselineStart", {got.baselineStart, want.baselineStart}},
        {"baselineEnd", {got.baselineEnd, want.baselineEnd}},
        {"thr", {got.thr, want.thr}},
        {"baselineMean", {got.baselineMean, want.baselineMean}},
        {"baselineVariance", {got.baselineVariance, want.baselineVariance}},
        {"H", {got.H, want.H}},
        {"thrV", {got.thrV, want.thrV}},
    };
    for (const auto& [name, pair] : values) {
        EXPECT_TRUE(sameBits(pair.first, pair.second)) << what << ": " << name << " " << pair.first << " vs " << pair.second;
    }
}

}  // namespace korvane_test
