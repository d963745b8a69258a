// The CRC-32 engine lives in the platform layer, where the media access
// checksums the bytes it receives; this name is kept for the code above it.
#pragma once

#include "platform/KwCrc32.h"
