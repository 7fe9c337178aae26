// Model pipeline: every model through the stages, the check, the build and the writer.
#include <vector>

#include "tool/prep/tool_prep.h"

namespace {

// The output path of a model, or empty when the model must not be written: an unsafe
// name (reported by the path check) or a file that another model of the run already
// took (reported here). A path that is returned is marked as taken.
qel_CUtilStr TakeModelPath(qel_CUtilMsgHandler* handler, const qel_CUtilStr& ModelBase, const qel_CUtilStr& ModelName,
                           const qel_CToolPrepRtModel* rt_model, qel_CToolPrepPathSet& sTakenPath) {
  qel_CUtilStr ModelPath = qel_CLibStreamIndiv::PathOfBaseName(handler, ModelBase.GetChars(), ModelName.GetChars());
  if (ModelPath.IsEmpty()) return ModelPath;

  const std::vector<qel_CUtilStr> aPath = RtFilePaths(ModelPath, GetRtVariantCnt(rt_model));
  for (const qel_CUtilStr& Path : aPath) {
    if (sTakenPath.count(Path) == 0) continue;
    qel_CUtilMsgHandler::ReportOf(
        handler, qel_MSG_ERROR,
        qel_CUtilMsg("tool/prep/tool_prep.path_taken",
                     "Model \"[1]\" is not written: its file \"[2]\" is already written by this run.",
                     {qel_CUtilStr(), ModelName, Path}));
    return qel_CUtilStr();
  }
  sTakenPath.insert(aPath.begin(), aPath.end());
  return ModelPath;
}

}  // namespace

std::vector<qel_CToolPrepWrittenModel> RunPipeline(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                                   const qel_CToolPrepCfg* cfg,
                                                   const qel_CToolPrepModelArray* model_array,
                                                   const qel_CUtilStr& ModelBase, qel_CUtilSnkSeqWrite* LogSnk,
                                                   qel_CToolPrepPathSet& sTakenPath) {
  std::vector<qel_CToolPrepWrittenModel> aWritten;
  if (LogSnk) LogSnk->BeginEntry("model_array");
  int n = qel_CntOf(model_array);
  for (int i = 0; i < n; ++i) {
    qel_CUtilMemPoolFrm MemPoolFrm(pool);
    qel_CToolPrepModel* Model = model_array->GetAt(i);
    Model = GenNormal(handler, pool, cfg, Model);
    Model = GenTangent(handler, pool, cfg, Model);
    Model = GenPartic(handler, pool, cfg, Model);
    Model = GenSeal(handler, pool, cfg, Model);
    Model = GenOpp(handler, pool, cfg, Model);
    Model = GenNeigh(handler, pool, cfg, Model);
    CheckModel(handler, pool, Model);
    qel_CUtilMsgHandler::CheckAbortWith(handler);
    qel_CToolPrepRtModel* RtModel = BuildRtModel(handler, pool, cfg, Model);
    if (!RtModel) continue;

    qel_CUtilStr ModelName = ModelNameOf(Model);
    qel_CUtilStr ModelPath = TakeModelPath(handler, ModelBase, ModelName, RtModel, sTakenPath);
    if (ModelPath.IsEmpty()) continue;
    qel_CUtilFilesystem::CreateFileDirRec(handler, "", ModelPath.GetChars());
    if (LogSnk) LogSnk->BeginChunk();
    WriteRtFiles(handler, pool, cfg, LogSnk, ModelPath, RtModel);
    if (LogSnk) LogSnk->EndChunk();
    aWritten.push_back({ModelPath, GetRtVariantCnt(RtModel)});
  }
  if (LogSnk) LogSnk->EndEntry();
  return aWritten;
}
