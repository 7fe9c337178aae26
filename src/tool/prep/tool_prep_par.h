// Parallel loops of the stages: index ranges split over the worker threads, results by index;
// pieces of work done at once whose reports and throws come in their order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_scan.h>
#include <tbb/task_arena.h>

#include "util/util_msg.h"

// Items of a range below which a loop is not split further: a split costs more than it gives.
constexpr size_t kParGrain = 4096;

// The workers that can take part in this thread's work: the arena's, within the thread limit
// (the arena does not see the limit).
inline int WorkerCnt() {
  const size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return static_cast<int>(std::min<size_t>(allowed, size_t(std::max(1, tbb::this_task_arena::max_concurrency()))));
}

// True when no other worker can take part in this thread's loops (a limit of one thread, or
// an arena of one): the stages then keep the loops that read the mesh in order.
inline bool IsOneWorker() { return WorkerCnt() <= 1; }

// Calls body(begin, end) on disjoint ranges covering [0, cnt), in parallel when cnt is more
// than grain. The body writes only what belongs to its own indices, so the results do not
// depend on the split; it must not allocate from a memory pool.
template <class Body>
void ParForRange(size_t cnt, Body body, size_t grain = kParGrain) {
  if (cnt == 0) return;
  if (cnt <= grain) {
    body(size_t(0), cnt);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, cnt, grain),
                    [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
}

// Calls body(i) for every i below cnt, as ParForRange.
template <class Body>
void ParFor(size_t cnt, Body body, size_t grain = kParGrain) {
  ParForRange(
      cnt, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) body(i);
      },
      grain);
}

// Turns counts into exclusive prefix sums in place (integer sums, so any split gives the same
// values) and returns the total.
template <class T>
T ExclusiveScan(std::vector<T>& aValue) {
  const size_t cnt = aValue.size();
  if (cnt <= 4 * kParGrain) {
    T sum = 0;
    for (T& v : aValue) {
      const T next = sum + v;
      v = sum;
      sum = next;
    }
    return sum;
  }
  return tbb::parallel_scan(
      tbb::blocked_range<size_t>(0, cnt, kParGrain), T(0),
      [&](const tbb::blocked_range<size_t>& r, T sum, bool is_final) {
        for (size_t i = r.begin(); i < r.end(); ++i) {
          const T next = sum + aValue[i];
          if (is_final) aValue[i] = sum;
          sum = next;
        }
        return sum;
      },
      [](T a, T b) { return a + b; });
}

// Clears a fresh block in parallel, so that the kernel's first touch of its pages is spread
// over the workers instead of falling on the thread that fills it; leaves it as it is when
// there is no other worker or it is small. The caller makes its records in it afterwards.
inline void ParClearBlock(void* block, size_t size) {
  constexpr size_t kPiece = size_t(1) << 21;  // one huge page
  char* p = static_cast<char*>(block);
  if (size < 4 * kPiece || IsOneWorker()) return;
  tbb::parallel_for(size_t(0), (size + kPiece - 1) / kPiece,
                    [&](size_t i) { std::memset(p + i * kPiece, 0, std::min(kPiece, size - i * kPiece)); });
}

// Recorders of pieces of work, one for each, that keep what handler takes into account.
inline std::vector<qel_CUtilPtr<qel_CUtilMsgHandler>> RecordersFor(const qel_CUtilMsgHandler* handler, size_t cnt) {
  std::vector<qel_CUtilPtr<qel_CUtilMsgHandler>> aRecorder(cnt);
  for (qel_CUtilPtr<qel_CUtilMsgHandler>& recorder : aRecorder) {
    recorder = qel_MakePtr<qel_CUtilMsgHandler>();
    recorder->StartRecording(handler);
  }
  return aRecorder;
}

// Runs work(i, recorder i) at once for every i below cnt that has not thrown yet, keeping
// what it throws in aError[i].
template <class Work>
void RunRecordedAtOnce(size_t cnt, const std::vector<qel_CUtilPtr<qel_CUtilMsgHandler>>& aRecorder,
                       std::vector<std::exception_ptr>& aError, Work work) {
  tbb::parallel_for(size_t(0), cnt, [&](size_t i) {
    if (aError[i]) return;
    try {
      work(i, aRecorder[i].Get());
    } catch (...) {
      aError[i] = std::current_exception();
    }
  });
}

// Piece by piece in index order, below cnt: passes its reports on to handler, throws what it
// threw (the pieces after it then count for nothing) and calls take(i).
template <class Take>
void PassOnInOrder(qel_CUtilMsgHandler* handler, size_t cnt, std::vector<qel_CUtilPtr<qel_CUtilMsgHandler>>& aRecorder,
                   const std::vector<std::exception_ptr>& aError, Take take) {
  for (size_t i = 0; i < cnt; ++i) {
    aRecorder[i]->PassKeptInto(handler);
    aRecorder[i].Release();
    if (aError[i]) std::rethrow_exception(aError[i]);
    take(i);
  }
}

// Runs work(i, recorder) for every i below cnt at once, each piece reporting into a recorder
// of its own that keeps what handler takes into account; then, piece by piece in index
// order, passes its reports on to handler, throws what it threw (the pieces after it then
// count for nothing) and calls take(i). So handler hears what doing the pieces one after
// the other would tell it.
template <class Work, class Take>
void RunAtOnceInOrder(qel_CUtilMsgHandler* handler, size_t cnt, Work work, Take take) {
  std::vector<qel_CUtilPtr<qel_CUtilMsgHandler>> aRecorder = RecordersFor(handler, cnt);
  std::vector<std::exception_ptr> aError(cnt);
  RunRecordedAtOnce(cnt, aRecorder, aError, work);
  PassOnInOrder(handler, cnt, aRecorder, aError, take);
}
