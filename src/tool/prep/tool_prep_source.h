// Source models one at a time: an index pass over the whole source, then each model read again
// into the pool of its turn.
#pragma once

#include <cstdint>
#include <vector>

#include "tool/prep/tool_prep.h"

// The reader's walk over a source stream (tool_prep_load.cpp): the format and data entries in
// file order, stopping at each data entry and each model chunk. A model chunk is then read or
// skipped before the next step. Failures of the chunk reader, a data entry without the
// supported format before it and a stream without data entry are thrown (the last two reported
// with kind 3 first, as is a model beyond the frame-data budget of the stream).
class qel_CToolPrepSourceWalk : public qel_CUtilPtrBase {
 public:
  enum Step { STEP_DATA, STEP_MODEL, STEP_END };

  // Reports "Loading" (info) to handler first; with no handler nothing is reported and
  // failures are only thrown. The walk holds the stream until it goes.
  static qel_CUtilPtr<qel_CToolPrepSourceWalk> Create(qel_CUtilMsgHandler* handler, qel_CUtilInStream* stream);

  // STEP_DATA: a data entry begins (its models replace those of earlier ones); STEP_MODEL: the
  // next model chunk; STEP_END: the stream is read through (every later call gives it again).
  virtual Step Next() = 0;
  // The model chunk of the last STEP_MODEL, its records allocated from pool (serials from
  // pool->NextSerial()), but for its vertices and faces, their lists and frame values, which
  // come from bulk when given; nothing of the pools is held once it returns or throws.
  virtual qel_CToolPrepModel* ReadModel(qel_CUtilMemPool* pool, qel_CUtilMemPool* bulk) = 0;
  qel_CToolPrepModel* ReadModel(qel_CUtilMemPool* pool) { return ReadModel(pool, nullptr); }
  virtual void SkipModel() = 0;
  // After STEP_MODEL: a walk at the same model chunk, with the same budget, reporting to
  // handler (none: failures are only thrown), whose ReadModel reads it apart from this walk
  // (on another thread too); none where the stream's encoding cannot. Make and let go of the
  // walks of one stream on one thread.
  virtual qel_CUtilPtr<qel_CToolPrepSourceWalk> ForkModel(qel_CUtilMsgHandler* handler) const = 0;
  // After STEP_MODEL: where the model chunk's bytes begin in the stream and how many they are;
  // 0 where not known (text)
  virtual uint64_t GetModelByteOffset() const = 0;
  virtual uint64_t GetModelByteCnt() const = 0;

  // model chunks met so far in the whole stream, the current one included
  virtual int GetModelChunkCnt() const = 0;
  // the frame data that resampling may still make for the rest of the stream
  virtual uint64_t GetFrameBytesLeft() const = 0;
  virtual void SetFrameBytesLeft(uint64_t left) = 0;
};

// The models of a source stream, as LoadModels gives them, read one at a time. Construction
// reads the whole stream once, each model into a frame of scratch_pool that ends before the next
// model (a binary stream's models a block at a time at once, each in a pool of its own), with
// every report and throw of LoadModels in the same order; it keeps of each model its name and
// what reading it again needs. ReadModel reads a model again into the pool given,
// with the records LoadModels gives for it (serials in the same relative order, from that
// pool). Calls are cheapest in model order (a call for a model before the last one read walks
// the stream again from its start); one call at a time. The stream stays held until the
// source goes.
class qel_CToolPrepSource {
 public:
  qel_CToolPrepSource(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* scratch_pool, qel_CUtilInStream* stream);
  qel_CToolPrepSource(const qel_CToolPrepSource&) = delete;
  qel_CToolPrepSource& operator=(const qel_CToolPrepSource&) = delete;

  int GetModelCnt() const { return static_cast<int>(m_aModel.size()); }
  // the model's name as ModelNameOf gives it
  const qel_CUtilStr& GetModelName(int i) const;
  // An index outside the models throws the pool array's range error; a failure of the
  // reader (none for an unchanged stream) is thrown, not reported. Vertices and faces go
  // to bulk when given, as the walk's ReadModel puts them.
  qel_CToolPrepModel* ReadModel(qel_CUtilMemPool* pool, int i, qel_CUtilMemPool* bulk = nullptr);

  // True when models can be read apart from the source (ForkModel): a binary stream.
  bool CanForkModels() const { return m_CanFork; }
  // A walk standing at model i's chunk whose ReadModel reads the model as ReadModel(pool, i)
  // would, apart from the source (on another thread too); as cheap as ReadModel is in model
  // order, and called, and let go, on the source's thread. Only when CanForkModels.
  qel_CUtilPtr<qel_CToolPrepSourceWalk> ForkModel(int i);
  // the pool bytes model i took as read in the index pass
  size_t GetModelReadSize(int i) const;
  // how many bytes model i takes in the stream (as the walk gives them)
  uint64_t GetModelByteCnt(int i) const;
  // Lets the source's pages of the models [first, end) go, with those the system may have
  // mapped around their reads (2 MiB on either side); a thread reading there meanwhile brings
  // its pages in again.
  void ReleaseModelPages(int first, int end) const;

 private:
  struct qel_CModelPlace {
    int chunk_idx = 0;  // among all model chunks of the stream
    uint64_t frame_bytes_left = 0;  // the walk's budget where the model begins
    size_t read_size = 0;
    uint64_t byte_offset = 0;
    uint64_t byte_cnt = 0;
    qel_CUtilStr name;
  };

  // A model met by the index pass and not read yet: a walk at its chunk for the read at once
  // and one for a read in order, reporting to the run's handler, where that read failed or
  // overran the budget.
  struct qel_CPendingModel {
    qel_CModelPlace place;
    qel_CUtilPtr<qel_CToolPrepSourceWalk> walk;
    qel_CUtilPtr<qel_CToolPrepSourceWalk> again;
    uint64_t used_budget = 0;
    bool failed = false;
  };

  void CheckIdx(const char* op, int i) const;
  // m_Walk at model i's chunk (STEP_MODEL met), with the budget where it begins
  void SeekModel(int i);
  // The index pass, each model read in order by the walk.
  void IndexInOrder(qel_CUtilMemPool* scratch_pool, qel_CToolPrepSourceWalk* walk);
  // The index pass of a stream whose models fork: the walk skips each model, which is read a
  // block at a time at once; the walk's reports wait in recorder for the models before them.
  void IndexAtOnce(qel_CUtilMsgHandler* handler, qel_CUtilMsgHandler* recorder, qel_CUtilMemPool* scratch_pool,
                   qel_CToolPrepSourceWalk* walk);
  // Reads the pending models at once, then takes them in order (a failure, or a model beyond
  // the budget left, read again in order by its second walk: so it fails where it would).
  // aBlock is emptied; start is the budget of the whole stream, budget what is left of it.
  void ReadPending(std::vector<qel_CPendingModel>& aBlock, qel_CUtilMemPool* scratch_pool, uint64_t start,
                   uint64_t& budget);

  qel_CUtilPtr<qel_CUtilInStream> m_Stream;
  std::vector<qel_CModelPlace> m_aModel;
  // the walk of the second pass, past the model chunks it has met
  qel_CUtilPtr<qel_CToolPrepSourceWalk> m_Walk;
  bool m_CanFork = false;
};
