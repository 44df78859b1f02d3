/*
 * Reports a registration run on standard output through printf: the constructor turns off two
 * print switches inherited from the engine, and two overrides write the path being read and the
 * parameter record.
 */
#include "Alg_GroupwiseRegistration_noGUI.h"

#include <cstdio>

Alg_GroupwiseRegistration_noGUI::Alg_GroupwiseRegistration_noGUI()
{
    printCorrespondenceLines_ = false;
    printDrivingCounts_ = false;
}

void Alg_GroupwiseRegistration_noGUI::ReportReading(const char *imagePath)
{
    std::printf("reading %s\n", imagePath);
}

// Only reads the record. iter holds one count per resolution level, so its three entries are
// printed together, whichever level is current.
void Alg_GroupwiseRegistration_noGUI::PrintParms(Definition_of_Groupwise *d)
{
    std::printf("##################################################################\n");
    std::printf("#############Print Parameters ####################################\n");
    std::printf(" search_resolution = (%d %d %d)\n", d->search_resolution[0], d->search_resolution[1],
                d->search_resolution[2]);
    std::printf(" iter = %d %d %d\n Deform_RATE=%f %f %f\n Affine_Degree=%f\n MatchingDegreeOfMdlOnImgEdge=%f\n",
                d->iter[0], d->iter[1], d->iter[2], d->Deform_RATE[0], d->Deform_RATE[1], d->Deform_RATE[2],
                d->Affine_Degree, d->MatchingDegreeOfMdlOnImgEdge);
    std::printf(" Point similarity = %f\n", d->PointSimilarity);
    std::printf(" smoothFactor=%f\n", d->smoothFactor);
    std::printf(" Image Size = %dx%dx%d\n", d->ImageSizeX, d->ImageSizeY, d->ImageSizeZ);
    std::printf(" DfmSmthCoeff=%f, DfmSmthTimes=%d\n\n", d->DfmSmthCoeff, d->DfmSmthTimes);
    std::printf(" ConfidenceOnLastDeformation=%f\n", d->ConfidenceOnLastDeformation);
    // Goes through %s, so SubjectPrefix must be a null-terminated string when this runs.
    std::printf("Subject Prefix is %s\n", d->SubjectPrefix);
    // The extra line appears only for a nonzero flag; otherwise nothing marks its absence.
    if (d->OriginalImageInput)
        std::printf("Subject original image hasve been involved.\n");
    std::printf("Overall subject number is %d\n", d->SubjectNumber);
    std::printf("initial subject id is %d\n", d->InitialSubjectID);
}
