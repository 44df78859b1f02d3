#include "PipelineDialogs.h"

#include "StartUp.h"
#include "groupmean_gui.h"
#include "inputsubjectnumdiag.h"
#include "long_gui.h"
#include "tamarind_gui.h"

// One line per dialog. A choice whose dialog is not registered opens nothing.
void RegisterPipelineDialogs(StartUp_GUI &window)
{
    window.setGroupwiseDialogFactory(StartUp_GUI::GroupwiseMethod::HierarchicalFeatureBased,
                                     [] { return new Tamarind_GUI; });
    window.setGroupwiseDialogFactory(StartUp_GUI::GroupwiseMethod::GroupMean, [] { return new GroupMean_GUI; });
    window.setSequenceNumberDialog<InputSubjectNumDiag>();
    window.setLongitudinalDialogFactory([](int s) { return new long_gui(s); });
}
