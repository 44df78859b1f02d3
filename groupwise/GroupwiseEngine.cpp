#include "GroupwiseEngine.h"

GroupwiseEngine::GroupwiseEngine() = default;
GroupwiseEngine::~GroupwiseEngine() = default;
