// Structural check of a runtime model file and its variant files.
#pragma once

// Reads the runtime model file and every variant file beside it ("$i" before the
// suffix), either encoding, and checks what a loader relies on: counts against list
// lengths, per-packet and per-family sums, every index within its range, bone weights.
// Prints each failure as "<file>: <what>" and a closing line on standard output, and
// warns on standard error about stale variant files beside the model ("$K" for K at or
// past its variant count). Returns 0 when the files are sound, 1 when a check failed and
// 2 when a file could not be read or a variant or source file was given in place of the
// model file (said in one line on standard error).
int RunValidate(const char* model_path);
