// How alike two attribute vectors are: the tissue similarity of label volumes
// and the intensity similarity of grey-value volumes. Both run in the inner
// loop of correspondence detection, so they are inline and read the byte
// factors from tables made at compile time (the same double-precision values
// the formulas give).
#pragma once

#include "mvcd.h"

namespace attribute_similarity_detail {

struct ByteFactors {
    double tissue[256];    // 1 - d / 255
    double intensity[256]; // (255 - d) / 255
};

constexpr ByteFactors MakeByteFactors()
{
    ByteFactors f{};
    for (int d = 0; d < 256; ++d) {
        f.tissue[d] = 1.0 - d / 255.0;
        f.intensity[d] = (255.0 - d) / 255.0;
    }
    return f;
}

inline constexpr ByteFactors kFactors = MakeByteFactors();

inline int ByteDifference(unsigned char p, unsigned char q)
{
    return p > q ? p - q : q - p;
}

} // namespace attribute_similarity_detail

// Tissue similarity of two label attribute vectors in [0, 1]: 0 when the edge
// codes differ, otherwise the product of (1 - |difference| / 255) over Geom,
// VNvlm, CSFBG and Tiss in that order, the running product rounded to float.
inline float SimilarityBetweenTwoGMIs(ImgAttribute a, ImgAttribute b)
{
    using namespace attribute_similarity_detail;
    if (a.Edge != b.Edge)
        return 0.0f;
    const double *f = kFactors.tissue;
    float s = static_cast<float>(f[ByteDifference(a.Geom, b.Geom)]);
    s = static_cast<float>(s * f[ByteDifference(a.VNvlm, b.VNvlm)]);
    s = static_cast<float>(s * f[ByteDifference(a.CSFBG, b.CSFBG)]);
    s = static_cast<float>(s * f[ByteDifference(a.Tiss, b.Tiss)]);
    return s;
}

// Intensity similarity of attribute vector a (subject point) and b
// (candidate): 0 when the edge strengths (CSFBG) differ by G or more;
// otherwise the product of (255 - |difference|) / 255 over Edge, Geom, VNvlm,
// CSFBG, Tiss in that order, each factor in double precision and the running
// product rounded to float.
inline float IntensitySimilarity(const ImgAttribute &a, const ImgAttribute &b, float G)
{
    using namespace attribute_similarity_detail;
    const int edgeDifference = ByteDifference(a.CSFBG, b.CSFBG);
    if (!(static_cast<float>(edgeDifference) < G))
        return 0.0f;
    const double *f = kFactors.intensity;
    float s = 1.0f;
    s = static_cast<float>(s * f[ByteDifference(a.Edge, b.Edge)]);
    s = static_cast<float>(s * f[ByteDifference(a.Geom, b.Geom)]);
    s = static_cast<float>(s * f[ByteDifference(a.VNvlm, b.VNvlm)]);
    s = static_cast<float>(s * f[edgeDifference]);
    s = static_cast<float>(s * f[ByteDifference(a.Tiss, b.Tiss)]);
    return s;
}
