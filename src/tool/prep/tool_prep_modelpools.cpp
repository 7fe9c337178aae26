// Stage pools of a model and the walk that finds which of them its records still lie in.
#include "tool/prep/tool_prep_modelpools.h"

#include <algorithm>
#include <atomic>

#include "tool/prep/tool_prep_par.h"

namespace {

// room for the bits of a mask: pools beyond it are not made (the stages then share the last)
constexpr size_t kMaxEntryCnt = 63;

// The chunks of the pools that may go, by address, each with its pool's bit.
struct Range {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  uint64_t bit = 0;
};

// Marks the pools that addresses lie in. Addresses in no range (the lasting pool, the
// configuration's texts, outside the model) mark nothing.
class qel_CToolPrepPoolMarker {
 public:
  qel_CToolPrepPoolMarker(const std::vector<Range>& aRange, uint64_t all) : m_aRange(aRange), m_All(all) {}

  void Mark(const void* p) {
    if (!p) return;
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    for (const Range* r : m_Recent)
      if (r && a >= r->begin && a < r->end) {
        m_Mask |= r->bit;
        return;
      }
    auto it = std::upper_bound(m_aRange.begin(), m_aRange.end(), a,
                               [](uintptr_t x, const Range& r) { return x < r.begin; });
    if (it == m_aRange.begin()) return;
    --it;
    if (a >= it->end) return;
    m_Mask |= it->bit;
    m_Recent[m_Next] = &*it;
    m_Next = (m_Next + 1) % kRecentCnt;
  }
  void MarkStr(const qel_CUtilCoStr& s) { Mark(s.GetRaw()); }
  template <class T>
  void MarkArray(const qel_CUtilMemPoolArray<T>* array) {
    if (!array) return;
    Mark(array);
    Mark(array->GetPtrRaw());
  }
  template <class F>
  void MarkFrm(const F& value) {
    if (const auto* rec = value.GetRec()) {
      Mark(rec);
      Mark(rec->elem_array.GetPtrRaw());
    }
  }
  template <class S>
  void MarkStrSet(const S* set) {
    if (!set) return;
    Mark(set);
    for (auto* n = set->GetFirstNode(); n; n = n->GetNext()) {
      Mark(n);
      MarkStr(n->GetKey());
    }
  }

  void MarkVertex(const qel_CToolPrepVertex* v) {
    if (!v) return;
    Mark(v);
    MarkFrm(v->point);
    MarkFrm(v->normal);
    MarkFrm(v->tangentu);
    MarkFrm(v->tangentv);
    MarkFrm(v->coloralpha);
    Mark(v->tex_coord_array.GetPtrRaw());
    for (const qel_CToolPrepFrmVec2& set : v->tex_coord_array) MarkFrm(set);
    MarkStrSet(v->bone_wgh_map);
  }
  void MarkFamily(const qel_CToolPrepFamily* family) {
    if (!family || family == m_LastFamily) return;
    m_LastFamily = family;
    Mark(family);
    MarkStr(family->mtl);
    MarkArray(family->layer_array);
    if (family->layer_array)
      for (const qel_CToolPrepLayer* layer : *family->layer_array) {
        if (!layer) continue;
        Mark(layer);
        for (const qel_CUtilCoStr* s : {&layer->tex_name, &layer->wrap_x, &layer->wrap_y, &layer->wrap_z, &layer->filter})
          MarkStr(*s);
      }
  }
  // the face's own fields: family, label, corners and far corners, and the neighbours'
  // addresses (their records are walked where they are faces of the variant)
  void MarkFace(const qel_CToolPrepFace* face) {
    if (!face) return;
    Mark(face);
    MarkFamily(face->family);
    MarkStr(face->label);
    for (int k = 0; k < 3; ++k) {
      MarkVertex(face->vertex_array.FetchAtRaw(k));
      MarkVertex(face->opp_array.FetchAtRaw(k));
      Mark(face->neigh_array.FetchAtRaw(k));
    }
  }

  uint64_t GetMask() const { return m_Mask; }
  bool IsAll() const { return m_Mask == m_All; }

 private:
  static constexpr int kRecentCnt = 4;
  const std::vector<Range>& m_aRange;
  uint64_t m_All;
  uint64_t m_Mask = 0;
  const Range* m_Recent[kRecentCnt] = {};
  int m_Next = 0;
  const qel_CToolPrepFamily* m_LastFamily = nullptr;
};

// The faces of a variant as runs of records that lie one after the other, by address: a
// neighbour found in them is a face of the variant, walked as such.
class FaceRuns {
 public:
  explicit FaceRuns(const qel_CUtilMemPoolArray<qel_CToolPrepFace*>* faces) {
    if (!faces) return;
    constexpr uintptr_t kSize = sizeof(qel_CToolPrepFace);
    for (const qel_CToolPrepFace* f : *faces) {
      if (!f) continue;
      const uintptr_t a = reinterpret_cast<uintptr_t>(f);
      if (!m_aRun.empty() && m_aRun.back().second == a) {
        m_aRun.back().second += kSize;
        continue;
      }
      m_aRun.emplace_back(a, a + kSize);
    }
    std::sort(m_aRun.begin(), m_aRun.end());
  }
  // true when face lies in one of the runs: a face of the variant
  bool Holds(const qel_CToolPrepFace* face) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(face);
    auto it = std::upper_bound(m_aRun.begin(), m_aRun.end(), a, [](uintptr_t x, const Run& r) { return x < r.first; });
    if (it == m_aRun.begin()) return false;
    --it;
    return a < it->second;
  }

 private:
  using Run = std::pair<uintptr_t, uintptr_t>;  // [begin, end) of records one after the other
  std::vector<Run> m_aRun;
};

// The pools the variant's records lie in: its own fields, then its faces at once.
uint64_t VariantMask(const std::vector<Range>& aRange, uint64_t all, const qel_CToolPrepVariant* variant) {
  qel_CToolPrepPoolMarker marker(aRange, all);
  marker.Mark(variant);
  marker.MarkStrSet(variant->kind_set);
  marker.MarkFrm(variant->key);
  marker.MarkArray(variant->face_array);
  auto mark_prims = [&marker](const auto* prims) {
    marker.MarkArray(prims);
    if (!prims) return;
    for (const auto* prim : *prims) {
      marker.Mark(prim);
      if (prim) marker.MarkFamily(prim->family);
    }
  };
  mark_prims(variant->prim_sphere_array);
  mark_prims(variant->prim_capsule_array);
  mark_prims(variant->prim_box_array);
  const qel_CUtilMemPoolArray<qel_CToolPrepFace*>* faces = variant->face_array;
  if (marker.IsAll() || !faces || faces->IsEmpty()) return marker.GetMask();

  std::atomic<uint64_t> mask{marker.GetMask()};
  std::atomic<bool> has_neigh{false};
  ParForRange(size_t(faces->GetCnt()), [&](size_t begin, size_t end) {
    qel_CToolPrepPoolMarker part(aRange, all);
    bool part_neigh = false;
    for (size_t f = begin; f < end && (mask.load(std::memory_order_relaxed) | part.GetMask()) != all; ++f) {
      const qel_CToolPrepFace* face = faces->FetchAtRaw(int(f));
      part.MarkFace(face);
      if (face)
        for (int k = 0; k < 3; ++k) part_neigh = part_neigh || face->neigh_array.FetchAtRaw(k);
    }
    mask.fetch_or(part.GetMask(), std::memory_order_relaxed);
    if (part_neigh) has_neigh.store(true, std::memory_order_relaxed);
  });
  if (!has_neigh.load() || mask.load() == all) return mask.load();

  // a neighbour that is no face of the variant is walked as a face of its own
  const FaceRuns runs(faces);
  ParForRange(size_t(faces->GetCnt()), [&](size_t begin, size_t end) {
    qel_CToolPrepPoolMarker part(aRange, all);
    for (size_t f = begin; f < end; ++f) {
      const qel_CToolPrepFace* face = faces->FetchAtRaw(int(f));
      if (!face) continue;
      for (int k = 0; k < 3; ++k) {
        const qel_CToolPrepFace* n = face->neigh_array.FetchAtRaw(k);
        if (n && !runs.Holds(n)) part.MarkFace(n);
      }
    }
    mask.fetch_or(part.GetMask(), std::memory_order_relaxed);
  });
  return mask.load();
}

}  // namespace

qel_CToolPrepModelPools::qel_CToolPrepModelPools(qel_CUtilMemPool* base, size_t own_min_byte_cnt)
    : m_Base(base), m_Last(base), m_OwnMinByteCnt(own_min_byte_cnt) {}

qel_CToolPrepModelPools::~qel_CToolPrepModelPools() { m_Base->ContinueSerials(*m_Last); }

void qel_CToolPrepModelPools::AddReleasable(qel_CUtilMemPool* pool, std::function<void()> release) {
  if (!pool || pool == m_Base || m_aEntry.size() >= kMaxEntryCnt) return;
  Entry& entry = m_aEntry.emplace_back();
  entry.pool = pool;
  entry.release = std::move(release);
}

qel_CUtilMemPool* qel_CToolPrepModelPools::Next() {
  if (m_aEntry.size() >= kMaxEntryCnt) return m_Last;
  size_t used = m_Base->GetUsedSize();
  for (const Entry& entry : m_aEntry)
    if (entry.held) used += entry.pool->GetUsedSize();
  if (used < m_OwnMinByteCnt) return m_Last;
  Entry& entry = m_aEntry.emplace_back();
  entry.own = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  entry.pool = entry.own.Get();
  entry.pool->ContinueSerials(*m_Last);
  m_Last = entry.pool;
  return m_Last;
}

void qel_CToolPrepModelPools::Settle(const qel_CToolPrepModel* model) {
  // stages kept in the lasting pool: the model is too small to gain from a walk
  if (m_Last == m_Base) return;
  std::vector<Range> aRange;
  uint64_t all = 0;
  for (size_t i = 0; i < m_aEntry.size(); ++i) {
    const Entry& entry = m_aEntry[i];
    // the last stage's pool too: a variant's mask is kept for the Settles to come
    if (!entry.held) continue;
    const uint64_t bit = uint64_t(1) << i;
    all |= bit;
    entry.pool->ForEachChunkRange([&](const void* begin, const void* end) {
      aRange.push_back({reinterpret_cast<uintptr_t>(begin), reinterpret_cast<uintptr_t>(end), bit});
    });
  }
  if (all == 0) return;
  std::sort(aRange.begin(), aRange.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });

  qel_CToolPrepPoolMarker marker(aRange, all);
  uint64_t mask = 0;
  m_ModelMask = 0;
  std::vector<std::pair<const qel_CToolPrepVariant*, uint64_t>> aVariantMask;
  if (model) {
    marker.Mark(model);
    marker.MarkStr(model->source);
    marker.MarkStr(model->name);
    marker.MarkArray(model->bone_array);
    if (model->bone_array)
      for (const qel_CToolPrepBone* bone : *model->bone_array) {
        marker.Mark(bone);
        if (bone) marker.MarkStr(bone->name);
      }
    marker.MarkArray(model->model_variant_array);
    mask = marker.GetMask();
    m_ModelMask = mask;
    if (model->model_variant_array)
      for (const qel_CToolPrepVariant* variant : *model->model_variant_array) {
        if (!variant) {
          aVariantMask.emplace_back(nullptr, 0);
          continue;
        }
        auto known = std::find_if(m_aVariantMask.begin(), m_aVariantMask.end(),
                                  [variant](const auto& vm) { return vm.first == variant; });
        // a variant walked before: its records stay as they were (a bit of a pool gone since
        // names nothing)
        const uint64_t variant_mask = known != m_aVariantMask.end() ? known->second : VariantMask(aRange, all, variant);
        aVariantMask.emplace_back(variant, variant_mask);
        mask |= variant_mask;
      }
  }
  m_aVariantMask = std::move(aVariantMask);
  ReleaseOutside(mask);
}

void qel_CToolPrepModelPools::SettleLive(const std::vector<bool>& live) {
  if (m_Last == m_Base) return;
  uint64_t mask = m_ModelMask;
  for (size_t k = 0; k < m_aVariantMask.size(); ++k)
    if (k >= live.size() || live[k]) mask |= m_aVariantMask[k].second;
  ReleaseOutside(mask);
}

void qel_CToolPrepModelPools::ReleaseOutside(uint64_t mask) {
  for (size_t i = 0; i < m_aEntry.size(); ++i) {
    Entry& entry = m_aEntry[i];
    if (!entry.held || (mask & (uint64_t(1) << i)) || entry.pool == m_Last) continue;
    entry.held = false;
    if (entry.release) entry.release();
    entry.own.Release();
    entry.pool = nullptr;
  }
}

int qel_CToolPrepModelPools::GetHeldCnt() const {
  int cnt = 0;
  for (const Entry& entry : m_aEntry) cnt += entry.held ? 1 : 0;
  return cnt;
}
