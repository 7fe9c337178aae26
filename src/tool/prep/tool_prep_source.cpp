// Source models one at a time: the index pass and the reading again of a model in its turn.
#include "tool/prep/tool_prep_source.h"

#include <cassert>
#include <utility>

#include <tbb/parallel_for.h>

namespace {

// A block of models read at once in the index pass: until it holds this many source bytes
// (at least one model, however large) or this many models. The models of a block are in
// memory together.
constexpr uint64_t kIndexBlockBytes = uint64_t(16) << 20;
constexpr size_t kIndexBlockModels = 256;

// The bytes around a read of a mapped file that the system may map with it: its fault-around
// window, or a whole large folio of the page cache (at most 2 MiB). Pages let go after a read
// near them may be mapped again by it, so a release takes this much more on either side.
constexpr uint64_t kMappedAroundBytes = uint64_t(2) << 20;

}  // namespace

// Every model is read whole in the index pass, so that each failure LoadModels meets is met
// here at the same place; only its name and the walk's budget where it begins stay.
qel_CToolPrepSource::qel_CToolPrepSource(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* scratch_pool,
                                         qel_CUtilInStream* stream)
    : m_Stream(stream) {
  m_CanFork = stream && qel_CUtilSnkWork::IsBinary(stream->GetData(), stream->GetSize());
  if (!m_CanFork) {
    qel_CUtilPtr<qel_CToolPrepSourceWalk> walk = qel_CToolPrepSourceWalk::Create(handler, stream);
    IndexInOrder(scratch_pool, walk.Get());
  } else {
    // the walk's reports wait for the models it skips: they are read after it went past them
    qel_CUtilPtr<qel_CUtilMsgHandler> recorder = qel_MakePtr<qel_CUtilMsgHandler>();
    recorder->StartRecording(handler);
    qel_CUtilPtr<qel_CToolPrepSourceWalk> walk;
    try {
      walk = qel_CToolPrepSourceWalk::Create(recorder.Get(), stream);
    } catch (...) {
      recorder->ReplayInto(handler);
      throw;
    }
    recorder->ReplayInto(handler);
    IndexAtOnce(handler, recorder.Get(), scratch_pool, walk.Get());
  }
  // made now, so that reading in model order changes no count of the stream's references
  m_Walk = qel_CToolPrepSourceWalk::Create(nullptr, m_Stream.Get());
}

void qel_CToolPrepSource::IndexInOrder(qel_CUtilMemPool* scratch_pool, qel_CToolPrepSourceWalk* walk) {
  for (qel_CToolPrepSourceWalk::Step step; (step = walk->Next()) != qel_CToolPrepSourceWalk::STEP_END;) {
    if (step == qel_CToolPrepSourceWalk::STEP_DATA) {
      m_aModel.clear();
      continue;
    }
    qel_CModelPlace place;
    place.chunk_idx = walk->GetModelChunkCnt() - 1;
    place.frame_bytes_left = walk->GetFrameBytesLeft();
    qel_CUtilMemPoolFrm frm(scratch_pool);
    const size_t before = scratch_pool->GetUsedSize();
    place.name = ModelNameOf(walk->ReadModel(scratch_pool));
    place.read_size = scratch_pool->GetUsedSize() - before;
    m_aModel.push_back(std::move(place));
    // the model's bytes are read again only in its turn
    m_Stream->ReleaseReadPages();
  }
}

void qel_CToolPrepSource::IndexAtOnce(qel_CUtilMsgHandler* handler, qel_CUtilMsgHandler* recorder,
                                      qel_CUtilMemPool* scratch_pool, qel_CToolPrepSourceWalk* walk) {
  const uint64_t start = walk->GetFrameBytesLeft();
  uint64_t budget = start;
  uint64_t block_bytes = 0;
  std::vector<qel_CPendingModel> aPending;
  try {
    for (qel_CToolPrepSourceWalk::Step step; (step = walk->Next()) != qel_CToolPrepSourceWalk::STEP_END;) {
      if (step == qel_CToolPrepSourceWalk::STEP_DATA) {
        // the models before still count against the budget and may fail
        ReadPending(aPending, scratch_pool, start, budget);
        block_bytes = 0;
        m_aModel.clear();
        continue;
      }
      qel_CPendingModel pending;
      pending.place.chunk_idx = walk->GetModelChunkCnt() - 1;
      pending.place.byte_offset = walk->GetModelByteOffset();
      pending.place.byte_cnt = walk->GetModelByteCnt();
      pending.walk = walk->ForkModel(nullptr);
      pending.again = walk->ForkModel(handler);
      block_bytes += pending.place.byte_cnt;
      walk->SkipModel();
      aPending.push_back(std::move(pending));
      if (block_bytes >= kIndexBlockBytes || aPending.size() >= kIndexBlockModels) {
        ReadPending(aPending, scratch_pool, start, budget);
        block_bytes = 0;
      }
    }
    ReadPending(aPending, scratch_pool, start, budget);
  } catch (...) {
    // a failure of the walk comes after the models it went past: one of them that fails
    // comes first, and the walk's failure is then never met
    ReadPending(aPending, scratch_pool, start, budget);
    recorder->ReplayInto(handler);
    throw;
  }
  recorder->ReplayInto(handler);
}

void qel_CToolPrepSource::ReadPending(std::vector<qel_CPendingModel>& aBlock, qel_CUtilMemPool* scratch_pool,
                                      uint64_t start, uint64_t& budget) {
  std::vector<qel_CPendingModel> aPending = std::move(aBlock);
  aBlock.clear();
  tbb::parallel_for(size_t(0), aPending.size(), [&aPending, start](size_t k) {
    qel_CPendingModel& pending = aPending[k];
    qel_CUtilPtr<qel_CUtilMemPool> pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
    try {
      pending.walk->SetFrameBytesLeft(start);
      pending.place.name = ModelNameOf(pending.walk->ReadModel(pool.Get()));
      pending.place.read_size = pool->GetUsedSize();
      pending.used_budget = start - pending.walk->GetFrameBytesLeft();
    } catch (...) {
      pending.failed = true;
    }
  });
  for (qel_CPendingModel& pending : aPending) {
    pending.place.frame_bytes_left = budget;
    if (pending.failed || pending.used_budget > budget) {
      // read in order with the budget left: it fails, reported, where the pass in order would
      qel_CUtilMemPoolFrm frm(scratch_pool);
      pending.again->SetFrameBytesLeft(budget);
      const size_t before = scratch_pool->GetUsedSize();
      pending.place.name = ModelNameOf(pending.again->ReadModel(scratch_pool));
      pending.place.read_size = scratch_pool->GetUsedSize() - before;
      pending.used_budget = budget - pending.again->GetFrameBytesLeft();
    }
    budget -= pending.used_budget;
    m_aModel.push_back(std::move(pending.place));
  }
  // the models' bytes are read again only in their turn
  const int end = static_cast<int>(m_aModel.size());
  ReleaseModelPages(end - static_cast<int>(aPending.size()), end);
}

const qel_CUtilStr& qel_CToolPrepSource::GetModelName(int i) const {
  CheckIdx("GetModelName", i);
  return m_aModel[static_cast<size_t>(i)].name;
}

size_t qel_CToolPrepSource::GetModelReadSize(int i) const {
  CheckIdx("GetModelReadSize", i);
  return m_aModel[static_cast<size_t>(i)].read_size;
}

void qel_CToolPrepSource::ReleaseModelPages(int first, int end) const {
  if (first >= end) return;
  CheckIdx("ReleaseModelPages", first);
  CheckIdx("ReleaseModelPages", end - 1);
  const qel_CModelPlace& a = m_aModel[static_cast<size_t>(first)];
  const qel_CModelPlace& b = m_aModel[static_cast<size_t>(end - 1)];
  const uint64_t from = a.byte_offset > kMappedAroundBytes ? a.byte_offset - kMappedAroundBytes : 0;
  m_Stream->ReleaseReadPages(from, b.byte_offset + b.byte_cnt + kMappedAroundBytes - from);
}

uint64_t qel_CToolPrepSource::GetModelByteCnt(int i) const {
  CheckIdx("GetModelByteCnt", i);
  return m_aModel[static_cast<size_t>(i)].byte_cnt;
}

void qel_CToolPrepSource::SeekModel(int i) {
  const qel_CModelPlace& place = m_aModel[static_cast<size_t>(i)];
  // a model at or before the walk's last one, or a walk left by a failure: from the start again
  if (!m_Walk || place.chunk_idx < m_Walk->GetModelChunkCnt())
    m_Walk = qel_CToolPrepSourceWalk::Create(nullptr, m_Stream.Get());
  for (;;) {
    const qel_CToolPrepSourceWalk::Step step = m_Walk->Next();
    // the index pass met this chunk, so the unchanged stream has it
    assert(step != qel_CToolPrepSourceWalk::STEP_END);
    if (step == qel_CToolPrepSourceWalk::STEP_END) break;
    if (step != qel_CToolPrepSourceWalk::STEP_MODEL) continue;
    if (m_Walk->GetModelChunkCnt() - 1 < place.chunk_idx) {
      m_Walk->SkipModel();
      continue;
    }
    m_Walk->SetFrameBytesLeft(place.frame_bytes_left);
    return;
  }
  const int met = m_Walk->GetModelChunkCnt();
  m_Walk.Release();
  throw qel_CUtilMemPoolArrayOutOfRange("ReadModel", met, place.chunk_idx);
}

qel_CToolPrepModel* qel_CToolPrepSource::ReadModel(qel_CUtilMemPool* pool, int i, qel_CUtilMemPool* bulk) {
  CheckIdx("ReadModel", i);
  try {
    SeekModel(i);
    return m_Walk->ReadModel(pool, bulk);
  } catch (...) {
    m_Walk.Release();
    throw;
  }
}

qel_CUtilPtr<qel_CToolPrepSourceWalk> qel_CToolPrepSource::ForkModel(int i) {
  CheckIdx("ForkModel", i);
  assert(m_CanFork);
  try {
    SeekModel(i);
    qel_CUtilPtr<qel_CToolPrepSourceWalk> fork = m_Walk->ForkModel(nullptr);
    m_Walk->SkipModel();
    return fork;
  } catch (...) {
    m_Walk.Release();
    throw;
  }
}

void qel_CToolPrepSource::CheckIdx(const char* op, int i) const {
  if (i < 0 || i >= GetModelCnt()) throw qel_CUtilMemPoolArrayOutOfRange(op, GetModelCnt(), i);
}
