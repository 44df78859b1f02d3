// Names of the files a longitudinal run writes, all relative to the working
// directory. A time point's own outputs are named after its header's file
// name: the name without its directory and without its last four characters
// (".hdr"), followed by a fixed ending.
#pragma once

#include <string>

// "/d/s1_t2.hdr" -> "s1_t2".
std::string LongitudinalOutputStem(const std::string &headerPath);

// Field of the pairwise registration of frame `frame` (from 2) to frame 1:
// prefix + "1" + frame + suffix ("na12_deform.img", "na111_deform.img").
std::string SpatialFieldName(const std::string &prefix, int frame, const std::string &suffix);
// Field of the registration of frame `later` to frame `earlier`:
// prefix + earlier + later + suffix ("na23_deform.img", "na1011_deform.img").
std::string TemporalFieldName(const std::string &prefix, int earlier, int later, const std::string &suffix);

// The time point's longitudinal field (on its baseline's grid).
std::string LongitudinalFieldName(const std::string &headerPath);   // s1_t2_4d_deform.img
// The composed field from the common space to the time point.
std::string TimePointCommon2SubjName(const std::string &headerPath); // s1_t2_deform_Common2Subj
// The time point's labels warped into the common space, and their header.
std::string TimePointWarpedImageName(const std::string &headerPath);  // s1_t2_warped.img
std::string TimePointWarpedHeaderName(const std::string &headerPath); // s1_t2_warped.hdr
