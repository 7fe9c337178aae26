// System layer: byte copy, text order, standard output, version check, heap hooks.
#pragma once

#include <cstddef>

void qel_SysMemcpy(void* dst, const void* src, size_t size);

// Three-way byte-wise order (-1, 0, +1); a null text counts as empty.
int qel_SysStrcmp(const char* a, const char* b);

// Writes the text as it stands (no line break added) and flushes. False when the write
// or the flush failed; the reason is kept for qel_SysStdOutGetErr.
bool qel_SysStdOutWrite(const char* text);
bool qel_SysStdOutWrite(const char* text, size_t size);
// The errno of the latest failed write or flush of standard output; 0 while none failed.
int qel_SysStdOutGetErr();

// Writes the text to standard error as it stands and flushes; failures go unnoticed, as
// there is nowhere left to tell of them.
void qel_SysStdErrWrite(const char* text);

// Checks the caller's build identifier against the library's; on a mismatch
// it writes the reason to standard error and ends the process with code 3.
// Returns true when the identifiers agree.
bool qel_SysVersionCheckWith(const char* src_path, const char* build_id);

// The build identifier the library was built for.
const char* qel_SysGetBuildId();

// Heap hooks: every operator new and delete of the program goes through them. New
// gives null when the memory is exhausted (operator new then throws std::bad_alloc).
void* qel_SysNewFunc(size_t size);
void qel_SysDeleteFunc(void* p);
void* qel_SysNewInfoFunc(size_t size, const char* src_path, int line);
void qel_SysDeleteInfoFunc(void* p, const char* src_path, int line);
void qel_SysDeleteArrayFunc(void* p);

// Heap statistics kept by the hooks (for tests and benchmarks): blocks allocated
// since the start, and blocks allocated but not yet freed.
size_t qel_SysGetHeapAllocCnt();
size_t qel_SysGetHeapLiveCnt();
