// Source models one at a time: the index pass and the reading again of a model in its turn.
#include "tool/prep/tool_prep_source.h"

#include <cassert>
#include <utility>

// Every model is read whole in the index pass, so that each failure LoadModels meets is met
// here at the same place; only its name and the walk's budget where it begins stay.
qel_CToolPrepSource::qel_CToolPrepSource(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* scratch_pool,
                                         qel_CUtilInStream* stream)
    : m_Stream(stream) {
  qel_CUtilPtr<qel_CToolPrepSourceWalk> walk = qel_CToolPrepSourceWalk::Create(handler, stream);
  for (qel_CToolPrepSourceWalk::Step step; (step = walk->Next()) != qel_CToolPrepSourceWalk::STEP_END;) {
    if (step == qel_CToolPrepSourceWalk::STEP_DATA) {
      m_aModel.clear();
      continue;
    }
    qel_CModelPlace place;
    place.chunk_idx = walk->GetModelChunkCnt() - 1;
    place.frame_bytes_left = walk->GetFrameBytesLeft();
    if (m_aModel.empty()) m_CanFork = static_cast<bool>(walk->ForkModel());
    qel_CUtilMemPoolFrm frm(scratch_pool);
    const size_t before = scratch_pool->GetUsedSize();
    place.name = ModelNameOf(walk->ReadModel(scratch_pool));
    place.read_size = scratch_pool->GetUsedSize() - before;
    m_aModel.push_back(std::move(place));
    // the model's bytes are read again only in its turn
    stream->ReleaseReadPages();
  }
  // made now, so that reading in model order changes no count of the stream's references
  m_Walk = qel_CToolPrepSourceWalk::Create(nullptr, m_Stream.Get());
}

const qel_CUtilStr& qel_CToolPrepSource::GetModelName(int i) const {
  CheckIdx("GetModelName", i);
  return m_aModel[static_cast<size_t>(i)].name;
}

size_t qel_CToolPrepSource::GetModelReadSize(int i) const {
  CheckIdx("GetModelReadSize", i);
  return m_aModel[static_cast<size_t>(i)].read_size;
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

qel_CToolPrepModel* qel_CToolPrepSource::ReadModel(qel_CUtilMemPool* pool, int i) {
  CheckIdx("ReadModel", i);
  try {
    SeekModel(i);
    return m_Walk->ReadModel(pool);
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
    qel_CUtilPtr<qel_CToolPrepSourceWalk> fork = m_Walk->ForkModel();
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
