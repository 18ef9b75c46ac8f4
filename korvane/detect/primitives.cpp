// Placeholder until the primitives land.
#include "korvane/detect/primitives.hpp"
