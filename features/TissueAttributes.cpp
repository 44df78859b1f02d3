#include "TissueAttributes.h"
