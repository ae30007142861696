// SPDX-License-Identifier: MIT
// The sleeper belongs to the session layer, which the window and the command line share; window
// code that names it here gets the same one.
#pragma once

#include "kl80x/session/sleeper.h"
