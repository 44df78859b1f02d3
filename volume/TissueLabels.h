// The values of tissue label volumes and of the edge codes made from them,
// and the tissues whose overlap the tools report.
#pragma once

// Labels of a tissue-segmented volume.
namespace TissueLabel {
constexpr unsigned char WhiteMatter = 250;
constexpr unsigned char GreyMatter = 150;
constexpr unsigned char Ventricle = 50;
constexpr unsigned char CSF = 10;
constexpr unsigned char Background = 0;
// CSF and background are told apart from tissue together: label <= CSF.
constexpr bool IsCsfOrBackground(unsigned char label) { return label <= CSF; }
} // namespace TissueLabel

// Edge codes of the tissue attribute vectors (the Edge byte).
namespace EdgeCode {
constexpr unsigned char None = 0;
constexpr unsigned char WhiteNextToGrey = 255;
constexpr unsigned char WhiteNextToVentricle = 180;
constexpr unsigned char GreyNextToCsf = 120;
constexpr unsigned char GreyNextToVentricle = 100;
// A voxel on the boundary of the ventricles.
constexpr bool IsVentricleBoundary(unsigned char code)
{
    return code == GreyNextToVentricle || code == WhiteNextToVentricle;
}
} // namespace EdgeCode

// The tissues whose overlap is reported, in report order.
struct ReportedTissue {
    const char *name; // "white matter"
    const char *key;  // "white_matter"
    unsigned char label;
};
constexpr ReportedTissue kReportedTissues[3] = {{"white matter", "white_matter", TissueLabel::WhiteMatter},
                                                {"grey matter", "grey_matter", TissueLabel::GreyMatter},
                                                {"ventricles", "ventricles", TissueLabel::Ventricle}};
