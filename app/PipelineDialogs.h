// Registers on the start-up window the dialogs of the pipelines it opens.
#pragma once

class StartUp_GUI;

void RegisterPipelineDialogs(StartUp_GUI &window);
