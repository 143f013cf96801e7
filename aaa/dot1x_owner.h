// The wired PAE owner moved to aaa/owners/ with the NAS owner; this name
// stays only until its last includer follows.
#pragma once

#include "aaa/owners/dot1x_owner.h"
