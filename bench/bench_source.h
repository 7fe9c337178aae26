// Small writers the benchmarks that generate source models share.
#pragma once

#include <string>

#include "tool/prep/tool_prep.h"

// one entry of floats
inline void WriteFloats(qel_CUtilSnkSeqWrite* snk, const char* key, const float* values, int cnt) {
  snk->BeginEntry(key);
  snk->WriteFloatArray(values, cnt);
  snk->EndEntry();
}

// a whole text file, as the tools write their outputs
inline void WriteText(qel_CUtilMsgHandler* handler, const std::string& path, const std::string& text) {
  qel_CUtilPtr<qel_CUtilDestFile> file = qel_MakePtr<qel_CUtilDestFile>(handler, "", "", path.c_str(), true, -1);
  file->Write(text.data(), text.size());
  file->Close();
}
