// Structural check of a runtime model file and its variant files.
#pragma once

// Reads the runtime model file and every variant file beside it ("$i" before the
// suffix), either encoding, and checks what a loader relies on: counts against list
// lengths, per-packet and per-family sums, every index within its range, bone weights.
// Prints each failure as "<file>: <what>" and a closing line; returns 0 when the files
// are sound, 1 when a check failed and 2 when a file could not be read.
int RunValidate(const char* model_path);
