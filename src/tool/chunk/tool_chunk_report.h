// The report verb: one self-contained HTML page describing a runtime model and its variant files.
#pragma once

// Arguments as the verb sees them: argv[0] is the verb ("report"), then MODEL_FILE,
// "--html" OUT, optionally "--log" LOG, the prepare tool's log that holds the packet
// limits, and "--messages" FILE, the prepare tool's captured standard output, whose
// errors and warnings the page lists grouped by code. Reads the model file and its
// variant files ("$i" before the suffix, either encoding) and writes OUT whole or not at
// all. Failures go to standard error naming the file and the place. Returns 0 on success, 2 on a usage error or when a file cannot
// be read, is not a runtime file of its kind, or contradicts itself.
int RunReport(int argc, char** argv);
