// The registry wrapper TtalvoRegistry and its helpers live in talvoRegistryTools.h.
#pragma once

#include "helpers/talvoRegistryTools.h"
