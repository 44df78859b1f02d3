// MetaImage displacement fields (".mhd" with a ".raw" beside it, or a single
// ".mha"): three float components per voxel, in millimetres, origin 0 and
// axes along the image's index axes.
#pragma once

#include "ToolSupport.h"

#include <string>

Field ReadMetaField(const std::string &path);
void WriteMetaField(const std::string &path, const Field &field);
