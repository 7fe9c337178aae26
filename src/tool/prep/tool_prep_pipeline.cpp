// Model pipeline: every model through the stages, the check, the build and the writer.
//
// Models go in batches. While the workers build one batch, the running thread commits the
// batch before it and reads the one after. A model's work reports into a recorder of its
// own, replayed in source order; a worker also writes the model's files where nothing that
// comes earlier in the run can change them (their folders can be made, each is a regular
// file or none, the model's name is safe), and the running thread takes the model's paths in
// source order and commits those files, or releases them for a refused model. So the
// messages, the files and the order of both are those of a one-thread run whatever the
// thread count.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tbb/task_group.h>

#include "tool/prep/tool_prep.h"
#include "tool/prep/tool_prep_modelpools.h"
#include "tool/prep/tool_prep_par.h"
#include "tool/prep/tool_prep_store.h"

namespace {

// pool bytes the models of a batch may take as read (at least one model goes, however
// large): their work takes a few times more
constexpr size_t kBatchByteCnt = size_t(64) << 20;
// files the workers may hold written and open, waiting for their commit (each an open
// descriptor): a model that would go beyond is written by the writing thread
constexpr int kEarlyFileCnt = 256;

// The files of a model (as RtFilePaths gives them), or none when the model must not be
// written: an unsafe name (reported by the path check) or a file that another model of the
// run already took (reported here). The files returned are marked as taken.
std::vector<qel_CUtilStr> TakeModelPaths(qel_CUtilMsgHandler* handler, const qel_CUtilStr& ModelBase,
                                         const qel_CUtilStr& ModelName, const qel_CToolPrepRtModel* rt_model,
                                         qel_CToolPrepPathSet& sTakenPath) {
  qel_CUtilStr ModelPath = qel_CLibStreamIndiv::PathOfBaseName(handler, ModelBase.GetChars(), ModelName.GetChars());
  if (ModelPath.IsEmpty()) return {};

  std::vector<qel_CUtilStr> aPath = RtFilePaths(ModelPath, GetRtVariantCnt(rt_model));
  for (const qel_CUtilStr& Path : aPath) {
    if (sTakenPath.count(Path) == 0) continue;
    qel_CUtilMsgHandler::ReportOf(
        handler, qel_MSG_ERROR,
        qel_CUtilMsg("tool/prep/tool_prep.path_taken",
                     "Model \"[1]\" is not written: its file \"[2]\" is already written by this run.",
                     {qel_CUtilStr(), ModelName, Path}));
    return {};
  }
  sTakenPath.insert(aPath.begin(), aPath.end());
  return aPath;
}

// One model in flight: its pool and the pool of its vertices and faces as read (both kept
// from model to model), the frames of this model's records there, the pools of its stages
// and of its runtime variants, the recorder of its reports and what its work gave.
struct ModelWork {
  qel_CUtilPtr<qel_CUtilMemPool> pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  qel_CUtilPtr<qel_CUtilMemPool> bulk;  // none once a model's stages let it go
  std::vector<qel_CUtilPtr<qel_CUtilMemPool>> variant_pools;
  std::optional<qel_CUtilMemPoolFrm> frm;
  std::optional<qel_CUtilMemPoolFrm> bulk_frm;
  std::optional<qel_CToolPrepModelPools> pools;
  qel_CUtilPtr<qel_CUtilMsgHandler> recorder;
  qel_CToolPrepModel* model = nullptr;
  // reads the model on the worker, when the feed forks
  std::function<qel_CToolPrepModel*(qel_CUtilMemPool*, qel_CUtilMemPool*)> reader;
  qel_CToolPrepRtModel* rt_model = nullptr;
  std::exception_ptr error;
  // files written by the worker, uncommitted: the files written to the end, and after how
  // many kept reports each was (the reports of the build come first)
  bool written = false;
  size_t build_report_cnt = 0;
  std::vector<qel_CUtilPtr<qel_CUtilDestFile>> files;
  std::vector<size_t> file_report_cnt;
  // the paths of those files, and the variant files written as each variant is built, by
  // place, with the reports and the failure of each
  std::vector<qel_CUtilStr> paths;
  std::vector<qel_CUtilPtr<qel_CUtilDestFile>> variant_files;
  std::vector<qel_CUtilPtr<qel_CUtilMsgHandler>> variant_file_recorders;
  std::vector<std::exception_ptr> variant_file_errors;
  // the source variants the build still reads, by index, and the lock of the pools' release
  std::vector<bool> live_variants;
  std::mutex release_lock;
  // the files counted against the workers' open files until they are committed or released
  std::atomic<int>* open_cnt = nullptr;
  int open_file_cnt = 0;

  // the recorder keeps the reports that handler takes into account; the stages take pools of
  // their own for a model of own_stage_pool_bytes or more as read
  void Start(const qel_CUtilMsgHandler* handler, size_t own_stage_pool_bytes) {
    frm.emplace(pool.Get());
    if (!bulk) bulk = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
    bulk_frm.emplace(bulk.Get());
    pools.emplace(pool.Get(), own_stage_pool_bytes);
    pools->AddReleasable(bulk.Get(), [this] {
      bulk_frm.reset();
      bulk.Release();
    });
    recorder = qel_MakePtr<qel_CUtilMsgHandler>();
    recorder->StartRecording(handler);
    model = nullptr;
    rt_model = nullptr;
    error = nullptr;
    written = false;
    build_report_cnt = 0;
    files.clear();
    file_report_cnt.clear();
    DropVariantFiles();
  }
  // the variant files written as built go uncommitted, and their count with them
  void DropVariantFiles() {
    variant_files.clear();
    variant_file_recorders.clear();
    variant_file_errors.clear();
    live_variants.clear();
  }
  // the files no longer count against the workers' open files
  void ReleaseOpenFiles() {
    if (open_cnt) open_cnt->fetch_sub(open_file_cnt);
    open_cnt = nullptr;
    open_file_cnt = 0;
  }
  // the model's records go; the pool stays for the next model
  void Finish() {
    files.clear();
    DropVariantFiles();
    ReleaseOpenFiles();
    variant_pools.clear();
    pools.reset();
    bulk_frm.reset();
    frm.reset();
    recorder.Release();
    model = nullptr;
    reader = nullptr;
    rt_model = nullptr;
  }
};

// Makes ready for the model's files to be written by its worker, uncommitted, where the
// writing thread would write the same bytes to the same files: a safe name whose files'
// folders can be made and whose files are regular files or none, within the open files
// the workers may hold. True when they can: the paths are kept and the files counted.
bool ReserveEarly(const qel_CUtilStr& ModelBase, std::atomic<int>& open_cnt, ModelWork& work, int variant_cnt) {
  const qel_CUtilStr ModelName = ModelNameOf(work.model);
  if (!qel_CLibStreamIndiv::IsSafeName(ModelName.GetChars())) return false;
  const qel_CUtilStr ModelPath = qel_CLibStreamIndiv::PathOfBaseName(ModelBase.GetChars(), ModelName.GetChars());
  std::vector<qel_CUtilStr> aPath = RtFilePaths(ModelPath, variant_cnt);
  // the folders the writing thread would make for the model, where all its files go (an
  // aborted run may keep them empty); one that cannot be made is left to the writing
  // thread, which reports it
  try {
    qel_CUtilFilesystem::CreateFileDirRec(nullptr, "", ModelPath.GetChars());
  } catch (const qel_CUtilMsg&) {
    return false;
  }
  for (const qel_CUtilStr& Path : aPath) {
    if (!qel_CUtilDestFile::IsReplacedWhole(Path.GetChars())) return false;
  }
  const int FileCnt = static_cast<int>(aPath.size());
  if (open_cnt.fetch_add(FileCnt) + FileCnt > kEarlyFileCnt) {
    open_cnt.fetch_sub(FileCnt);
    return false;
  }
  work.open_cnt = &open_cnt;
  work.open_file_cnt = FileCnt;
  work.paths = std::move(aPath);
  work.written = true;
  return true;
}

// The model's files written by its worker, uncommitted, where ReserveEarly lets it. A
// throw is kept with the reports made so far.
void WriteEarly(const qel_CToolPrepCfg* cfg, const qel_CUtilStr& ModelBase, std::atomic<int>& open_cnt,
                ModelWork& work) {
  if (!ReserveEarly(ModelBase, open_cnt, work, GetRtVariantCnt(work.rt_model))) return;
  qel_CUtilMsgHandler* handler = work.recorder.Get();
  work.build_report_cnt = handler->GetKeptCnt();
  try {
    WriteRtFilesUncommitted(handler, cfg, work.paths, work.rt_model,
                            [&work, handler](qel_CUtilPtr<qel_CUtilDestFile> file) {
                              work.files.push_back(file);
                              work.file_report_cnt.push_back(handler->GetKeptCnt());
                            });
  } catch (...) {
    work.error = std::current_exception();
  }
}

// Where ReserveEarly lets it, each variant's file is written as soon as the variant is
// built (its reports and failure kept by place), so that the model's output is never held
// whole.
qel_CToolPrepRtVariantSink EarlyVariantSink(const qel_CToolPrepCfg* cfg, const qel_CUtilStr& ModelBase,
                                           std::atomic<int>& open_cnt, ModelWork& work) {
  qel_CToolPrepRtVariantSink sink;
  sink.start = [&ModelBase, &open_cnt, &work](int variant_cnt) {
    if (!ReserveEarly(ModelBase, open_cnt, work, variant_cnt)) return false;
    const size_t cnt = static_cast<size_t>(variant_cnt);
    work.variant_files.assign(cnt, {});
    work.variant_file_errors.assign(cnt, nullptr);
    work.variant_file_recorders = RecordersFor(work.recorder.Get(), cnt);
    work.live_variants.assign(static_cast<size_t>(qel_CntOf(work.model->model_variant_array)), true);
    return true;
  };
  sink.write = [cfg, &work](int place, const qel_CToolPrepRtVariant* rt_variant) {
    const size_t j = static_cast<size_t>(place);
    try {
      work.variant_files[j] = WriteRtVariantFileUncommitted(work.variant_file_recorders[j].Get(), cfg,
                                                            work.paths[1 + j], ModelNameOf(work.model), place,
                                                            rt_variant);
    } catch (...) {
      work.variant_file_errors[j] = std::current_exception();
    }
  };
  // a written variant's stage records go where no other variant still built lies in them
  sink.done = [&work](int variant_idx) {
    std::lock_guard<std::mutex> lock(work.release_lock);
    work.live_variants[static_cast<size_t>(variant_idx)] = false;
    work.pools->SettleLive(work.live_variants);
  };
  return sink;
}

// After a build whose variants went to their files as built: their reports after those of
// the build, in file order, up to the first failure (the files after it dropped), then the
// model file.
void FinishEarly(const qel_CToolPrepCfg* cfg, ModelWork& work) {
  qel_CUtilMsgHandler* handler = work.recorder.Get();
  work.build_report_cnt = handler->GetKeptCnt();
  for (size_t j = 0; j < work.variant_files.size(); ++j) {
    work.variant_file_recorders[j]->PassKeptInto(handler);
    if (work.variant_file_errors[j]) {
      work.error = work.variant_file_errors[j];
      break;
    }
    work.files.push_back(work.variant_files[j]);
    work.file_report_cnt.push_back(handler->GetKeptCnt());
  }
  const bool failed = work.error != nullptr;
  work.DropVariantFiles();
  if (failed) return;
  try {
    work.files.push_back(WriteRtModelFileUncommitted(handler, cfg, work.paths[0], work.rt_model));
    work.file_report_cnt.push_back(handler->GetKeptCnt());
  } catch (...) {
    work.error = std::current_exception();
  }
}

// The stages, the check and the build of one model, reporting into its recorder. What the
// work throws is kept, to be thrown where a one-thread run would.
void BuildModel(const qel_CToolPrepCfg* cfg, const qel_CUtilStr& ModelBase, std::atomic<int>& open_cnt,
                ModelWork& work) {
  if (work.error || (!work.model && !work.reader)) return;
  qel_CUtilMsgHandler* handler = work.recorder.Get();
  qel_CToolPrepModelPools& pools = *work.pools;
  try {
    if (work.reader) work.model = work.reader(work.pool.Get(), work.bulk.Get());
    if (!work.model) return;
    qel_CToolPrepModel* Model = work.model;
    using Stage = qel_CToolPrepModel* (*)(qel_CUtilMsgHandler*, qel_CUtilMemPool*, const qel_CToolPrepCfg*,
                                          const qel_CToolPrepModel*);
    for (Stage stage : {GenNormal, GenTangent, GenPartic, GenSeal, GenOpp, GenNeigh}) {
      Model = stage(handler, pools.Next(), cfg, Model);
      pools.Settle(Model);
    }
    qel_CUtilMemPool* pool = pools.GetLast();
    CheckModel(handler, pool, Model);
    work.model = Model;
    // the model goes to its files variant by variant, as built, where its worker may write them
    const qel_CToolPrepRtVariantSink sink = EarlyVariantSink(cfg, ModelBase, open_cnt, work);
    work.rt_model = BuildRtModel(handler, pool, cfg, Model, &work.variant_pools, &sink);
  } catch (...) {
    work.error = std::current_exception();
    // files written as built are dropped: the model is thrown before any file of it
    if (work.written) {
      work.DropVariantFiles();
      work.written = false;
      work.ReleaseOpenFiles();
    }
    return;
  }
  if (work.written)
    FinishEarly(cfg, work);
  else if (work.rt_model)
    WriteEarly(cfg, ModelBase, open_cnt, work);
}

class Pipeline {
 public:
  Pipeline(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg, const qel_CToolPrepModelFeed& feed,
           const qel_CUtilStr& ModelBase, qel_CUtilSnkSeqWrite* LogSnk, qel_CToolPrepPathSet& sTakenPath)
      : m_Handler(handler), m_Cfg(cfg), m_Feed(feed), m_ModelBase(ModelBase), m_LogSnk(LogSnk),
        m_TakenPath(sTakenPath) {
    // a model per worker in a batch: enough to keep every worker busy
    m_BatchModelCnt = feed.one_at_a_time ? 1 : std::max(1, WorkerCnt());
    for (Batch& batch : m_aBatch) {
      for (int i = 0; i < m_BatchModelCnt; ++i) batch.works.push_back(std::make_unique<ModelWork>());
    }
  }

  std::vector<qel_CToolPrepWrittenModel> Run() {
    tbb::task_group Workers;
    int Cur = 0;
    Read(m_aBatch[Cur]);
    Launch(Workers, m_aBatch[Cur]);
    while (m_aBatch[Cur].cnt > 0) {
      Batch& Next = m_aBatch[1 - Cur];
      // what is read, or thrown while reading, waits until the batches before are written
      Read(Next);
      WaitWorkers(Workers, m_aBatch[Cur]);
      Launch(Workers, Next);
      try {
        Write(m_aBatch[Cur]);
      } catch (...) {
        // no worker may outlive the records it works on
        Workers.wait();
        throw;
      }
      Cur = 1 - Cur;
    }
    WaitWorkers(Workers, m_aBatch[Cur]);
    return std::move(m_aWritten);
  }

 private:
  struct Batch {
    std::vector<std::unique_ptr<ModelWork>> works;
    int first = 0;  // the index of its first model
    int cnt = 0;
  };

  // The workers are done with the batch: the feed may let its models' bytes go.
  void WaitWorkers(tbb::task_group& Workers, const Batch& batch) {
    Workers.wait();
    if (m_Feed.after_work) m_Feed.after_work(batch.first, batch.first + batch.cnt);
  }

  // the next models, up to one per worker and until they take kBatchByteCnt as read
  void Read(Batch& batch) {
    batch.first = m_NextModel;
    batch.cnt = 0;
    size_t Bytes = 0;
    while (!m_ReadFailed && m_NextModel < m_Feed.model_cnt && batch.cnt < m_BatchModelCnt && Bytes < kBatchByteCnt) {
      ModelWork& work = *batch.works[size_t(batch.cnt++)];
      work.Start(m_Handler, m_Feed.own_stage_pool_bytes);
      const size_t Before = work.pool->GetUsedSize() + work.bulk->GetUsedSize();
      try {
        if (m_Feed.fork)
          work.reader = m_Feed.fork(m_NextModel);
        else
          work.model = m_Feed.read(work.recorder.Get(), work.pool.Get(), work.bulk.Get(), m_NextModel);
      } catch (...) {
        work.error = std::current_exception();
      }
      Bytes += m_Feed.fork ? m_Feed.read_size(m_NextModel)
                           : work.pool->GetUsedSize() + work.bulk->GetUsedSize() - Before;
      ++m_NextModel;
      // a model that cannot be read ends the run there: read no further
      m_ReadFailed = work.error != nullptr;
    }
    if (m_Feed.after_read) m_Feed.after_read();
  }

  void Launch(tbb::task_group& Workers, Batch& batch) {
    for (int i = 0; i < batch.cnt; ++i) {
      ModelWork* work = batch.works[size_t(i)].get();
      Workers.run([this, work] { BuildModel(m_Cfg, m_ModelBase, m_EarlyFileCnt, *work); });
    }
  }

  void Write(Batch& batch) {
    for (int i = 0; i < batch.cnt; ++i) {
      ModelWork& work = *batch.works[size_t(i)];
      WriteModel(work);
      work.Finish();
    }
  }

  void WriteModel(ModelWork& work) {
    qel_CUtilMsgHandler::CheckAbortWith(m_Handler);
    if (work.written) return CommitModel(work);
    work.recorder->ReplayInto(m_Handler);
    if (work.error) std::rethrow_exception(work.error);
    if (!work.rt_model) return;

    const std::vector<qel_CUtilStr> aPath =
        TakeModelPaths(m_Handler, m_ModelBase, ModelNameOf(work.model), work.rt_model, m_TakenPath);
    if (aPath.empty()) return;
    qel_CUtilFilesystem::CreateFileDirRec(m_Handler, "", aPath[0].GetChars());
    if (m_LogSnk) m_LogSnk->BeginChunk();
    WriteRtFiles(m_Handler, m_Cfg, m_LogSnk, aPath, work.rt_model);
    if (m_LogSnk) m_LogSnk->EndChunk();
    m_aWritten.push_back({aPath[0], GetRtVariantCnt(work.rt_model)});
  }

  // The files a worker wrote: each closed after the reports that came before it, as the
  // writing thread would have made and closed them; a refused model's files are released.
  void CommitModel(ModelWork& work) {
    qel_CUtilMsgHandler* recorder = work.recorder.Get();
    recorder->ReplayInto(m_Handler, work.build_report_cnt);
    const std::vector<qel_CUtilStr> aPath =
        TakeModelPaths(m_Handler, m_ModelBase, ModelNameOf(work.model), work.rt_model, m_TakenPath);
    if (aPath.empty()) {
      recorder->SkipKept();
      return;
    }
    qel_CUtilFilesystem::CreateFileDirRec(m_Handler, "", aPath[0].GetChars());
    if (m_LogSnk) m_LogSnk->BeginChunk();
    for (size_t i = 0; i < work.file_report_cnt.size(); ++i) {
      recorder->ReplayInto(m_Handler, work.file_report_cnt[i]);
      work.files[i]->Close();
    }
    // what came after the last whole file: the reports of a failed write
    recorder->ReplayInto(m_Handler);
    if (work.error) std::rethrow_exception(work.error);
    WriteIndexEntry(m_Cfg, m_LogSnk, work.rt_model);
    if (m_LogSnk) m_LogSnk->EndChunk();
    m_aWritten.push_back({aPath[0], GetRtVariantCnt(work.rt_model)});
  }

  qel_CUtilMsgHandler* m_Handler;
  const qel_CToolPrepCfg* m_Cfg;
  const qel_CToolPrepModelFeed& m_Feed;
  const qel_CUtilStr& m_ModelBase;
  qel_CUtilSnkSeqWrite* m_LogSnk;
  qel_CToolPrepPathSet& m_TakenPath;
  int m_BatchModelCnt = 1;
  std::atomic<int> m_EarlyFileCnt{0};
  int m_NextModel = 0;
  bool m_ReadFailed = false;
  Batch m_aBatch[2];
  std::vector<qel_CToolPrepWrittenModel> m_aWritten;
};

}  // namespace

std::vector<qel_CToolPrepWrittenModel> RunPipeline(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg,
                                                   const qel_CToolPrepModelFeed& feed, const qel_CUtilStr& ModelBase,
                                                   qel_CUtilSnkSeqWrite* LogSnk, qel_CToolPrepPathSet& sTakenPath) {
  if (LogSnk) LogSnk->BeginEntry("model_array");
  Pipeline pipeline(handler, cfg, feed, ModelBase, LogSnk, sTakenPath);
  std::vector<qel_CToolPrepWrittenModel> aWritten = pipeline.Run();
  if (LogSnk) LogSnk->EndEntry();
  return aWritten;
}

std::vector<qel_CToolPrepWrittenModel> RunPipeline(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                                   const qel_CToolPrepCfg* cfg,
                                                   const qel_CToolPrepModelArray* model_array,
                                                   const qel_CUtilStr& ModelBase, qel_CUtilSnkSeqWrite* LogSnk,
                                                   qel_CToolPrepPathSet& sTakenPath) {
  qel_CToolPrepModelFeed feed;
  feed.model_cnt = qel_CntOf(model_array);
  // the models' records are in pool: what the stages make in a model's own pool follows them
  feed.read = [pool, model_array](qel_CUtilMsgHandler*, qel_CUtilMemPool* model_pool, qel_CUtilMemPool*, int i) {
    model_pool->ContinueSerials(*pool);
    return model_array->GetAt(i);
  };
  feed.one_at_a_time = true;
  feed.own_stage_pool_bytes = 0;
  return RunPipeline(handler, cfg, feed, ModelBase, LogSnk, sTakenPath);
}
