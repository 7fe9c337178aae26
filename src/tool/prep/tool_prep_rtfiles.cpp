// Runtime files of a model: each variant file, then the model file, opened, reported,
// written and committed one after the other, or written through at once and left for a
// later commit.
#include <functional>
#include <vector>

#include "tool/prep/tool_prep.h"
#include "tool/prep/tool_prep_par.h"
#include "tool/prep/tool_prep_store.h"

namespace {

// Opens the file (directories first), reports it, writes the framing around write and
// flushes it; the file is not closed.
template <class F>
qel_CUtilPtr<qel_CUtilDestFile> WriteFile(qel_CUtilMsgHandler* handler, const qel_CUtilStr& path, int flags,
                                          const char* format, const qel_CUtilMsg& report_msg, F&& write) {
  qel_CUtilFilesystem::CreateFileDirRec(handler, "", path.GetChars());
  qel_CUtilPtr<qel_CUtilDestFile> file = qel_MakePtr<qel_CUtilDestFile>(handler, "", "", path.GetChars(), true, -1);
  qel_CUtilMsg msg = report_msg;
  msg.SetInfo(1, qel_CUtilStream::GetNameOf(file.Get()));
  qel_CUtilMsgHandler::ReportOf(handler, qel_MSG_INFO, msg);

  qel_CUtilPtr<qel_CUtilSnkSeqWrite> snk = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", file.Get(), flags);
  snk->WriteEntryStr("format", format);
  snk->BeginEntry("data");
  snk->BeginChunk();
  write(snk.Get());
  snk->EndChunk();
  snk->Finish();
  snk.Release();
  file->Flush();
  return file;
}

}  // namespace

// Variant file place of the model named name, written as WriteFile does.
qel_CUtilPtr<qel_CUtilDestFile> WriteRtVariantFileUncommitted(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg,
                                                              const qel_CUtilStr& path, const qel_CUtilStr& name,
                                                              int place, const qel_CToolPrepRtVariant* rv) {
  const int flags = cfg && cfg->binary ? qel_SNK_BINARY : qel_SNK_TEXT;
  qel_CUtilMsg msg("tool/prep/tool_prep_normal.store", "Writing variant [3] of model \"[2]\" into \"[1]\"...",
                   {qel_CUtilStr(), qel_CUtilStr(), name, StrOfInt(place, 0, 0)});
  return WriteFile(handler, path, flags, "trelvox_modelvariant_runtime_164x12", msg,
                   [&](qel_CUtilSnkSeqWrite* snk) { WriteRtVariant(snk, rv); });
}

// The model file, written as WriteFile does.
qel_CUtilPtr<qel_CUtilDestFile> WriteRtModelFileUncommitted(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg,
                                                            const qel_CUtilStr& path,
                                                            const qel_CToolPrepRtModel* rt_model) {
  const int flags = cfg && cfg->binary ? qel_SNK_BINARY : qel_SNK_TEXT;
  qel_CUtilMsg msg("tool/prep/tool_prep_normal.store", "Writing model \"[2]\" into \"[1]\"...",
                   {qel_CUtilStr(), qel_CUtilStr(), qel_CUtilStr(rt_model->name)});
  return WriteFile(handler, path, flags, "trelvox_model_runtime_164x12", msg,
                   [&](qel_CUtilSnkSeqWrite* snk) { WriteRtModel(snk, rt_model); });
}

namespace {

// File j of the model: variant j's file, or the model file after the last variant.
qel_CUtilPtr<qel_CUtilDestFile> WriteFileAt(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg,
                                            const std::vector<qel_CUtilStr>& paths,
                                            const qel_CToolPrepRtModel* rt_model, int j) {
  if (j < rt_model->variant_array.GetCnt())
    return WriteRtVariantFileUncommitted(handler, cfg, paths[1 + size_t(j)], qel_CUtilStr(rt_model->name), j,
                                         rt_model->variant_array.FetchAtRaw(j));
  return WriteRtModelFileUncommitted(handler, cfg, paths[0], rt_model);
}

// Each variant file, then the model file, to paths (as RtFilePaths gives them); each
// written file goes to done.
void WriteEachFile(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg, const std::vector<qel_CUtilStr>& paths,
                   const qel_CToolPrepRtModel* rt_model,
                   const std::function<void(qel_CUtilPtr<qel_CUtilDestFile>)>& done) {
  const int file_cnt = rt_model->variant_array.GetCnt() + 1;
  for (int j = 0; j < file_cnt; ++j) done(WriteFileAt(handler, cfg, paths, rt_model, j));
}

// WriteEachFile with the files written at once: the reports come in its order, and a
// file's throw after the files before it went to done (the files after it are dropped,
// uncommitted).
void WriteEachFileAtOnce(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg,
                         const std::vector<qel_CUtilStr>& paths, const qel_CToolPrepRtModel* rt_model,
                         const std::function<void(qel_CUtilPtr<qel_CUtilDestFile>)>& done) {
  std::vector<qel_CUtilPtr<qel_CUtilDestFile>> aFile(static_cast<size_t>(rt_model->variant_array.GetCnt() + 1));
  RunAtOnceInOrder(
      handler, aFile.size(),
      [&](size_t j, qel_CUtilMsgHandler* recorder) { aFile[j] = WriteFileAt(recorder, cfg, paths, rt_model, int(j)); },
      [&](size_t j) { done(aFile[j]); });
}

}  // namespace

void WriteRtFiles(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg, qel_CUtilSnkSeqWrite* log_snk,
                  const std::vector<qel_CUtilStr>& paths, qel_CToolPrepRtModel* rt_model) {
  if (!rt_model) return;
  WriteEachFile(handler, cfg, paths, rt_model, [](qel_CUtilPtr<qel_CUtilDestFile> file) { file->Close(); });
  WriteIndexEntry(cfg, log_snk, rt_model);
}

// the pool is not needed: the writer allocates nothing per model
void WriteRtFiles(qel_CUtilMsgHandler* handler, qel_CUtilMemPool*, const qel_CToolPrepCfg* cfg,
                  qel_CUtilSnkSeqWrite* log_snk, const qel_CUtilStr& model_path, qel_CToolPrepRtModel* rt_model) {
  if (!rt_model) return;
  WriteRtFiles(handler, cfg, log_snk, RtFilePaths(model_path, rt_model->variant_array.GetCnt()), rt_model);
}

void WriteRtFilesUncommitted(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg,
                             const std::vector<qel_CUtilStr>& paths, const qel_CToolPrepRtModel* rt_model,
                             const std::function<void(qel_CUtilPtr<qel_CUtilDestFile>)>& done) {
  if (rt_model) WriteEachFileAtOnce(handler, cfg, paths, rt_model, done);
}

