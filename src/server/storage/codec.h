// The stream codecs are declared once for both programs, in common/codec.h.
#pragma once

#include "common/codec.h"
