/*
 * Gives a settings object its declared defaults and copies the groupwise values into the engines'
 * record; the pairwise iteration counts and the linear switch are not copied there.
 */
#include "LongitudinalSettings.h"

#include "LongitudinalSettingsTable.h"

LongitudinalSettings::LongitudinalSettings()
{
    LongitudinalSettingsTable().reset(*this);
}

void FillLongitudinalDefinition(Definition_of_Groupwise &d, const LongitudinalSettings &s)
{
    for (int l = 0; l < 3; ++l) {
        d.iter[l] = s.iterations;
        d.Deform_RATE[l] = s.deformationRate;
    }
    d.PointSimilarity = s.pointSimilarity;
    d.MatchingDegreeOfMdlOnImgEdge = s.regionSimilarity;
    d.DfmSmthCoeff = s.spatialSmoothness;
    d.TemporalSmthCoeff = s.temporalSmoothness;
}
