// Attribute vectors of tissue label volumes.
#pragma once

#include "mvcd.h"
