// The kinds of destination, one list (kinds.cpp).
#pragma once

#include "outputs/destinations/kind.h"

#include <span>

namespace voreld {

std::span<const DestinationKind *const> destination_kinds();

} // namespace voreld
