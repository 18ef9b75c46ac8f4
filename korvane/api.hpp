#pragma once

// The modules are built with hidden symbol visibility; the operations that make up the
// native interface of the libraries stay visible as symbols of their shared object.
#define KORVANE_API __attribute__((visibility("default")))
