// Tangent generation: least-squares tangent frames per corner from texture-coordinate gradients.
#include "tool/prep/tool_prep.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tool/prep/tool_prep_par.h"
#include "tool/prep/tool_prep_rows.h"
#include "tool/prep/tool_prep_stage.h"

// One tangent frame under construction: the far ends of the corners' edges pooled into it,
// the sums of the least-squares fit and the solution.
struct qel_CToolPrepTangentEntry {
  qel_CUtilMemPoolArray<int> NeighbArray;  // the far ends by match class
  qel_CToolPrepFrmVec3 EntryNormal;
  qel_CToolPrepFrmVec3 SumU;
  qel_CToolPrepFrmVec3 SumV;
  qel_CToolPrepFrmMat3 DeltaTensor;
  qel_CToolPrepFrmVec3 TangentU;
  qel_CToolPrepFrmVec3 TangentV;
  qel_CToolPrepTangentEntry* merged = nullptr;  // the entry that took this one's edges, none while live
};

namespace {

using qel_CToolPrepTangentBucket = qel_CUtilMemPoolArray<qel_CToolPrepTangentEntry*>;

const qel_CToolPrepFrmVec2 kNoSurfCoord;

// element surf_chan of the vertex's coordinate sets, the constant (0, 0) beyond them
const qel_CToolPrepFrmVec2& SurfCoordOf(const qel_CToolPrepVertex* v, int surf_chan) {
  if (surf_chan < 0 || surf_chan >= v->tex_coord_array.GetCnt()) return kNoSurfCoord;
  return v->tex_coord_array.FetchAtRaw(surf_chan);
}

// One value of a record as IsEqual sees it. Without NaN IsEqual is an equivalence, the
// equality of the order below: constants first, then arrays by count and frames. An array
// with NaN frames equals only the values that share it; a NaN in the constant part equals
// nothing.
enum qel_EToolPrepMatchKind { qel_MATCH_NONE = -1, qel_MATCH_CONST = 0, qel_MATCH_FRM = 1, qel_MATCH_NAN_FRM = 2 };

struct qel_CToolPrepMatchValue {
  qel_EToolPrepMatchKind kind = qel_MATCH_NONE;
  int nan_rec = -1;  // with qel_MATCH_NAN_FRM, the array by first appearance
};

template <class F>
qel_CToolPrepMatchValue MatchValueOf(const F& v, std::unordered_map<const void*, int>& mNanRec) {
  const bool has_nan = qel_ToolPrepHasNan(v);
  if (!v.HasFrmArray()) return has_nan ? qel_CToolPrepMatchValue{} : qel_CToolPrepMatchValue{qel_MATCH_CONST, -1};
  if (!has_nan) return {qel_MATCH_FRM, -1};
  auto [it, fresh] = mNanRec.try_emplace(v.GetRec(), int(mNanRec.size()));
  return {qel_MATCH_NAN_FRM, it->second};
}

template <class F>
int CompareMatchValue(const F& a, const qel_CToolPrepMatchValue& ma, const F& b, const qel_CToolPrepMatchValue& mb) {
  if (ma.kind != mb.kind) return ma.kind < mb.kind ? -1 : 1;
  if (int c = qel_ToolPrepCompareElem(a.GetConst(), b.GetConst())) return c;
  if (ma.kind == qel_MATCH_CONST) return 0;
  if (ma.kind == qel_MATCH_NAN_FRM) return ma.nan_rec < mb.nan_rec ? -1 : (mb.nan_rec < ma.nan_rec ? 1 : 0);
  const int na = a.GetFrmCnt();
  const int nb = b.GetFrmCnt();
  if (na != nb) return na < nb ? -1 : 1;
  const auto* pa = a.GetRec()->elem_array.GetPtrRaw();
  const auto* pb = b.GetRec()->elem_array.GetPtrRaw();
  for (int i = 0; i < na; ++i)
    if (int c = qel_ToolPrepCompareElem(pa[i], pb[i])) return c;
  return 0;
}

// True when every point, normal and surface coordinate of the records is a constant, so
// that every sum and tangent is one: the solver then allocates nothing.
bool HasConstSums(const std::vector<const qel_CToolPrepVertex*>& aRec, int surf_chan) {
  return std::none_of(aRec.begin(), aRec.end(), [&](const qel_CToolPrepVertex* v) {
    return v->point.HasFrmArray() || v->normal.HasFrmArray() || SurfCoordOf(v, surf_chan).HasFrmArray();
  });
}

// The match class of every record: two records match (point, normal and surface coordinate
// equal, each by IsEqual) exactly when their classes are equal and not -1.
// MatchClassesOf for constant values: the records without NaN, in record order, numbered by
// their components.
void ConstMatchClassesOf(const std::vector<const qel_CToolPrepVertex*>& aRec, int surf_chan, std::vector<int>& aRecClass) {
  const size_t rec_cnt = aRec.size();
  std::vector<int> aPlace(rec_cnt);
  ParFor(rec_cnt, [&](size_t r) {
    const qel_CToolPrepVertex* v = aRec[r];
    aPlace[r] = qel_ToolPrepHasNan(v->point) || qel_ToolPrepHasNan(v->normal) || qel_ToolPrepHasNan(SurfCoordOf(v, surf_chan)) ? 0 : 1;
  });
  std::vector<uint8_t> aKept(rec_cnt);
  ParFor(rec_cnt, [&](size_t r) { aKept[r] = uint8_t(aPlace[r]); });
  const int kept_cnt = ExclusiveScan(aPlace);
  std::vector<float> aComp(size_t(kept_cnt) * 8);
  ParFor(rec_cnt, [&](size_t r) {
    if (!aKept[r]) return;
    const qel_CToolPrepVertex* v = aRec[r];
    const qel_CToolPrepVec3& p = v->point.GetConst();
    const qel_CToolPrepVec3& n = v->normal.GetConst();
    const qel_CToolPrepVec2& t = SurfCoordOf(v, surf_chan).GetConst();
    float* comp = aComp.data() + size_t(aPlace[r]) * 8;
    const float values[8] = {p.x, p.y, p.z, n.x, n.y, n.z, t.x, t.y};
    std::copy(values, values + 8, comp);
  });
  std::vector<int> aNum;
  NumberFlatKeys(aComp, 8, aNum);
  aRecClass.resize(rec_cnt);
  ParFor(rec_cnt, [&](size_t r) { aRecClass[r] = aKept[r] ? aNum[size_t(aPlace[r])] : -1; });
}

void MatchClassesOf(const std::vector<const qel_CToolPrepVertex*>& aRec, int surf_chan, std::vector<int>& aRecClass) {
  if (HasConstSums(aRec, surf_chan)) return ConstMatchClassesOf(aRec, surf_chan, aRecClass);
  struct Desc {
    const qel_CToolPrepVertex* v;
    const qel_CToolPrepFrmVec2* coord;
    qel_CToolPrepMatchValue point, normal, surf;
    int rec;
  };
  std::unordered_map<const void*, int> mNanRec;  // look-up only
  std::vector<Desc> aDesc;
  aDesc.reserve(aRec.size());
  aRecClass.assign(aRec.size(), -1);
  for (size_t r = 0; r < aRec.size(); ++r) {
    const qel_CToolPrepVertex* v = aRec[r];
    const qel_CToolPrepFrmVec2* coord = &SurfCoordOf(v, surf_chan);
    const Desc d{v, coord, MatchValueOf(v->point, mNanRec), MatchValueOf(v->normal, mNanRec),
                 MatchValueOf(*coord, mNanRec), int(r)};
    if (d.point.kind == qel_MATCH_NONE || d.normal.kind == qel_MATCH_NONE || d.surf.kind == qel_MATCH_NONE) continue;
    aDesc.push_back(d);
  }
  int cls = -1;
  const bool all_const = std::all_of(aDesc.begin(), aDesc.end(), [](const Desc& d) {
    return d.point.kind == qel_MATCH_CONST && d.normal.kind == qel_MATCH_CONST && d.surf.kind == qel_MATCH_CONST;
  });
  if (all_const) {
    std::vector<float> aComp;
    aComp.reserve(aDesc.size() * 8);
    for (const Desc& d : aDesc) {
      const qel_CToolPrepVec3& p = d.v->point.GetConst();
      const qel_CToolPrepVec3& n = d.v->normal.GetConst();
      const qel_CToolPrepVec2& t = d.coord->GetConst();
      aComp.insert(aComp.end(), {p.x, p.y, p.z, n.x, n.y, n.z, t.x, t.y});
    }
    std::vector<int> aNum;
    NumberFlatKeys(aComp, 8, aNum);
    for (size_t i = 0; i < aDesc.size(); ++i) aRecClass[size_t(aDesc[i].rec)] = aNum[i];
    return;
  }
  auto compare = [](const Desc& a, const Desc& b) {
    if (int c = CompareMatchValue(a.v->point, a.point, b.v->point, b.point)) return c;
    if (int c = CompareMatchValue(a.v->normal, a.normal, b.v->normal, b.normal)) return c;
    return CompareMatchValue(*a.coord, a.surf, *b.coord, b.surf);
  };
  std::sort(aDesc.begin(), aDesc.end(), [&](const Desc& a, const Desc& b) { return compare(a, b) < 0; });
  for (size_t i = 0; i < aDesc.size(); ++i) {
    if (i == 0 || compare(aDesc[i - 1], aDesc[i]) != 0) ++cls;
    aRecClass[size_t(aDesc[i].rec)] = cls;
  }
}

// Corners of one worker call with their surface coordinates read once.
class qel_CToolPrepTangentSolver {
 public:
  // entries, their far ends and sums come from scratch, which goes with the worker call;
  // tangents from pool
  qel_CToolPrepTangentSolver(qel_CUtilMemPool* pool, qel_CUtilMemPool* scratch, int surf_chan)
      : m_Pool(pool), m_Scratch(scratch), m_SurfChan(surf_chan) {}

  static bool HoldsMatch(const qel_CToolPrepTangentEntry* entry, int cls) {
    if (cls < 0) return false;
    for (int n : entry->NeighbArray) {
      if (n == cls) return true;
    }
    return false;
  }

  // Enters corner A with far ends of the match classes cls_b and cls_c into its bucket: the
  // entries that hold a match of B or C and the corner's edges become one entry at the
  // bucket's end, which is returned. A far end that already has a match in the entry is not
  // entered twice.
  // The entry and the bucket's array come from scratch.
  static qel_CToolPrepTangentEntry* Register(qel_CUtilMemPool* scratch, qel_CToolPrepTangentBucket* bucket,
                                             const qel_CToolPrepVertex* a, int cls_b, int cls_c) {
    qel_CToolPrepTangentEntry* target = nullptr;
    for (int j = bucket->GetCnt() - 1; j >= 0; --j) {
      qel_CToolPrepTangentEntry* entry = bucket->FetchAtRaw(j);
      if (!HoldsMatch(entry, cls_b) && !HoldsMatch(entry, cls_c)) continue;
      bucket->ExtractRange(j, 1);
      if (!target) {
        target = entry;
      } else {
        target->NeighbArray.InsertBackArray(scratch, entry->NeighbArray);
        entry->merged = target;
      }
    }
    if (!target) target = qel_PoolNew<qel_CToolPrepTangentEntry>(scratch);
    target->EntryNormal = a->normal;
    if (!HoldsMatch(target, cls_b)) target->NeighbArray.InsertBack(scratch, cls_b);
    if (!HoldsMatch(target, cls_c)) target->NeighbArray.InsertBack(scratch, cls_c);
    bucket->InsertBack(scratch, target);
    return target;
  }

  // The live entry holding a match of B or C of the corner registered as entry, none when
  // neither far end can match anything.
  static qel_CToolPrepTangentEntry* Lookup(qel_CToolPrepTangentEntry* entry, int cls_b, int cls_c) {
    if (cls_b < 0 && cls_c < 0) return nullptr;
    while (entry->merged) entry = entry->merged;
    return entry;
  }

  // The edges from corner A to its far ends B and C, each with A's normal tensor, go into
  // the entry's sums.
  void Accumulate(qel_CToolPrepTangentEntry* entry, const qel_CToolPrepVertex* a, const qel_CToolPrepVertex* b,
                  const qel_CToolPrepVertex* c, bool gen_u, bool gen_v) {
    const qel_CToolPrepFrmVec2& coord_a = SurfCoordOf(a, m_SurfChan);
    const qel_CToolPrepFrmVec2& coord_b = SurfCoordOf(b, m_SurfChan);
    const qel_CToolPrepFrmVec2& coord_c = SurfCoordOf(c, m_SurfChan);
    const int point_cnt = PerFrmCnt(a->point, b->point, c->point);
    const int sum_cnt = std::max(point_cnt, PerFrmCnt(coord_a, coord_b, coord_c));
    const int tensor_cnt = std::max(point_cnt, PerFrmCnt(a->normal));
    if (sum_cnt == 0 && tensor_cnt == 0) {
      if (PerFrmCnt(entry->SumU, entry->SumV, entry->DeltaTensor) == 0) {
        AddCornerConst(entry, a, b, c, coord_a, coord_b, coord_c, gen_u, gen_v);
      } else {
        AddCorner(entry, a, b, c, coord_a, coord_b, coord_c, gen_u, gen_v);
      }
      return;
    }
    // per-frame sums get their arrays first; the terms go with pool frames of their own
    if (sum_cnt > 0 && gen_u) OwnFrms(m_Scratch, entry->SumU, sum_cnt);
    if (sum_cnt > 0 && gen_v) OwnFrms(m_Scratch, entry->SumV, sum_cnt);
    if (tensor_cnt > 0) OwnFrms(m_Scratch, entry->DeltaTensor, tensor_cnt);
    const qel_CToolPrepTermFrms frms({m_Pool, m_Scratch}, a->normal, a->point, b->point, c->point, coord_a, coord_b,
                                     coord_c);
    AddCorner(entry, a, b, c, coord_a, coord_b, coord_c, gen_u, gen_v);
  }

  // The entry's tangents from its sums; a tangent non-finite in some frame becomes the
  // constant zero.
  void Solve(qel_CToolPrepTangentEntry* entry, bool gen_u, bool gen_v) {
    const int cnt_u = gen_u ? PerFrmCnt(entry->SumU, entry->DeltaTensor, entry->EntryNormal) : 0;
    const int cnt_v = gen_v ? PerFrmCnt(entry->SumV, entry->DeltaTensor, entry->EntryNormal) : 0;
    qel_CToolPrepFrmVec3::Rec* rec_u = cnt_u > 0 ? qel_ToolPrepNewFrmRec<qel_CToolPrepVec3>(m_Pool, cnt_u) : nullptr;
    qel_CToolPrepFrmVec3::Rec* rec_v = cnt_v > 0 ? qel_ToolPrepNewFrmRec<qel_CToolPrepVec3>(m_Pool, cnt_v) : nullptr;
    qel_CToolPrepFrmVec3 tangent_u;
    qel_CToolPrepFrmVec3 tangent_v;
    if (cnt_u == 0 && cnt_v == 0 && !entry->DeltaTensor.HasFrmArray()) {
      // constants all through: nothing is allocated
      const qel_CToolPrepFrmMat3 inv_delta_tensor = qel_CToolPrepFrmMat3::Inverse(entry->DeltaTensor);
      if (gen_u) tangent_u = SolveOne(entry->SumU, inv_delta_tensor, entry->EntryNormal, nullptr);
      if (gen_v) tangent_v = SolveOne(entry->SumV, inv_delta_tensor, entry->EntryNormal, nullptr);
    } else {
      const qel_CToolPrepTermFrms frms({m_Pool, m_Scratch}, entry->SumU, entry->SumV, entry->DeltaTensor,
                                       entry->EntryNormal);
      const qel_CToolPrepFrmMat3 inv_delta_tensor = qel_CToolPrepFrmMat3::Inverse(entry->DeltaTensor);
      if (gen_u) tangent_u = SolveOne(entry->SumU, inv_delta_tensor, entry->EntryNormal, rec_u);
      if (gen_v) tangent_v = SolveOne(entry->SumV, inv_delta_tensor, entry->EntryNormal, rec_v);
    }
    entry->TangentU = tangent_u;
    entry->TangentV = tangent_v;
  }

 private:
  // AddCorner of constants into constant sums, the same element operations in the same order
  static void AddCornerConst(qel_CToolPrepTangentEntry* entry, const qel_CToolPrepVertex* a,
                             const qel_CToolPrepVertex* b, const qel_CToolPrepVertex* c,
                             const qel_CToolPrepFrmVec2& coord_a, const qel_CToolPrepFrmVec2& coord_b,
                             const qel_CToolPrepFrmVec2& coord_c, bool gen_u, bool gen_v) {
    const qel_CToolPrepVec3& n = a->normal.GetConst();
    const qel_CToolPrepMat3 normal_tensor = qel_ToolPrepOuterElem(n, n);
    qel_CToolPrepVec3 sum_u = entry->SumU.GetConst();
    qel_CToolPrepVec3 sum_v = entry->SumV.GetConst();
    qel_CToolPrepMat3 delta_tensor = entry->DeltaTensor.GetConst();
    const qel_CToolPrepVec3& point_a = a->point.GetConst();
    const qel_CToolPrepVec2& surf_a = coord_a.GetConst();
    auto add_edge = [&](const qel_CToolPrepVec3& point_q, const qel_CToolPrepVec2& surf_q) {
      const qel_CToolPrepVec3 d{point_q.x - point_a.x, point_q.y - point_a.y, point_q.z - point_a.z};
      const qel_CToolPrepVec2 ds{surf_q.x - surf_a.x, surf_q.y - surf_a.y};
      if (gen_u) AddStageElem(sum_u, qel_CToolPrepVec3{d.x * ds.x, d.y * ds.x, d.z * ds.x});
      if (gen_v) AddStageElem(sum_v, qel_CToolPrepVec3{d.x * ds.y, d.y * ds.y, d.z * ds.y});
      AddStageElem(delta_tensor, qel_ToolPrepOuterElem(d, d));
      AddStageElem(delta_tensor, normal_tensor);
    };
    add_edge(b->point.GetConst(), coord_b.GetConst());
    add_edge(c->point.GetConst(), coord_c.GetConst());
    if (gen_u) entry->SumU = qel_CToolPrepFrmVec3(sum_u);
    if (gen_v) entry->SumV = qel_CToolPrepFrmVec3(sum_v);
    entry->DeltaTensor = qel_CToolPrepFrmMat3(delta_tensor);
  }
  void AddCorner(qel_CToolPrepTangentEntry* entry, const qel_CToolPrepVertex* a, const qel_CToolPrepVertex* b,
                 const qel_CToolPrepVertex* c, const qel_CToolPrepFrmVec2& coord_a, const qel_CToolPrepFrmVec2& coord_b,
                 const qel_CToolPrepFrmVec2& coord_c, bool gen_u, bool gen_v) {
    const qel_CToolPrepFrmMat3 normal_tensor = qel_CToolPrepFrmVec3::Outer(a->normal, a->normal);
    AddEdge(entry, a->point, b->point, coord_a, coord_b, normal_tensor, gen_u, gen_v);
    AddEdge(entry, a->point, c->point, coord_a, coord_c, normal_tensor, gen_u, gen_v);
  }
  void AddEdge(qel_CToolPrepTangentEntry* entry, const qel_CToolPrepFrmVec3& point_a,
               const qel_CToolPrepFrmVec3& point_q, const qel_CToolPrepFrmVec2& coord_a,
               const qel_CToolPrepFrmVec2& coord_q, const qel_CToolPrepFrmMat3& normal_tensor, bool gen_u, bool gen_v) {
    const qel_CToolPrepFrmVec3 delta_point = qel_CToolPrepFrmVec3::Sub(point_q, point_a);
    const qel_CToolPrepFrmVec2 delta_surf_coord = qel_CToolPrepFrmVec2::Sub(coord_q, coord_a);
    if (gen_u) AddInto(m_Scratch, entry->SumU, qel_CToolPrepFrmVec3::Mul(delta_point, delta_surf_coord.GetX()));
    if (gen_v) AddInto(m_Scratch, entry->SumV, qel_CToolPrepFrmVec3::Mul(delta_point, delta_surf_coord.GetY()));
    AddInto(m_Scratch, entry->DeltaTensor, qel_CToolPrepFrmVec3::Outer(delta_point, delta_point));
    AddInto(m_Scratch, entry->DeltaTensor, normal_tensor);
  }

  // The normalized projection of sum times the inverse tensor, the constant zero when some
  // frame is not finite. Called inside a pool frame: a per-frame result is copied into rec,
  // sized before the frame was opened.
  qel_CToolPrepFrmVec3 SolveOne(const qel_CToolPrepFrmVec3& sum, const qel_CToolPrepFrmMat3& inv_delta_tensor,
                                const qel_CToolPrepFrmVec3& entry_normal, qel_CToolPrepFrmVec3::Rec* rec) {
    const qel_CToolPrepFrmVec3 dual = qel_CToolPrepFrmVec3::MulVecMat(sum, inv_delta_tensor);
    const qel_CToolPrepFrmVec3 proj_dual = qel_CToolPrepFrmVec3::Ortho(dual, entry_normal);
    const qel_CToolPrepFrmVec3 tangent = qel_CToolPrepFrmVec3::Normalized(proj_dual);
    if (!tangent.IsValid()) return qel_CToolPrepFrmVec3();
    if (!tangent.HasFrmArray()) return tangent;
    const int cnt = tangent.GetFrmCnt();
    assert(rec && cnt <= rec->elem_array.GetCapacity());
    rec->elem_array.SetCnt(m_Pool, cnt);
    for (int i = 0; i < cnt; ++i) rec->elem_array.RefAtRaw(i) = tangent.GetFrmAt(i);
    return qel_CToolPrepFrmVec3(rec);
  }

  qel_CUtilMemPool* m_Pool;
  qel_CUtilMemPool* m_Scratch;
  int m_SurfChan;
};

}  // namespace

qel_CToolPrepModel* GenTangent(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                               const qel_CToolPrepModel* model) {
  const qel_CUtilStr model_name = ModelNameOf(model);
  bool sel_u = false;
  bool sel_v = false;
  auto select = [&](qel_CToolPrepVariant* variant) {
    sel_u = IsKindMatching(handler, cfg->tangentu_gen_kind_pat_info, cfg->tangentu_gen_kind_pat, variant);
    sel_v = IsKindMatching(handler, cfg->tangentv_gen_kind_pat_info, cfg->tangentv_gen_kind_pat, variant);
    if ((sel_u || sel_v) && variant->surf_chan < 0) {
      qel_CUtilMsgHandler::ReportOf(
          handler, qel_MSG_ERROR,
          qel_CUtilMsg("tool/prep/tool_prep_tangent.no_surfchan",
                       "Cannot generate tangent vectors for a variant of model '[1]' since the variant has no surface "
                       "channel. ",
                       {qel_CUtilStr(), model_name}));
      sel_u = false;
      sel_v = false;
    }
    return sel_u || sel_v;
  };
  auto worker = [&](qel_CToolPrepVariant* variant) {
    return GenTangentVariant(pool, variant, variant->surf_chan, sel_u, sel_v);
  };
  return RunStage(pool, model, cfg->tangent_new_kind, select, worker);
}

// Every corner of the result gets tangents fitted to the edges of the corners pooled with it
// (same point and normal, far ends matching in point, normal and surface coordinate), the
// corners of one source vertex and entry sharing the new vertex; a corner without an entry
// keeps the source vertex.
qel_CToolPrepVariant* GenTangentVariant(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant, int surf_chan,
                                        bool gen_u, bool gen_v) {
  if (!variant) return nullptr;
  qel_CToolPrepVariant* result = CloneVariant(pool, variant);
  result->has_tangentu = gen_u;
  result->has_tangentv = gen_v;
  const int face_cnt = qel_CntOf(variant->face_array);
  if (face_cnt == 0) return result;

  auto corner_of = [&](int f, int k) -> qel_CToolPrepVertex* {
    qel_CToolPrepVertex* v = variant->face_array->FetchAtRaw(f)->vertex_array.FetchAtRaw(k % 3);
    assert(v);
    return v;
  };
  // the working records go with a pool of their own when the call ends; no result value
  // refers to them
  qel_CUtilPtr<qel_CUtilMemPool> scratch = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  qel_CToolPrepTangentSolver solver(pool, scratch.Get(), surf_chan);
  std::vector<qel_CToolPrepTangentEntry*> aCornerEntry(3 * size_t(face_cnt));  // scratch, off the pool

  // buckets by key, in key order, with NaN in some key as the map has them; far ends by class
  qel_CToolPrepCornerRecs recs;
  NumberCornerRecs(variant, recs, true);
  qel_CToolPrepCornerGroups groups;
  if (!GroupCornersByKey(recs, qel_STAGE_KEY_POINT_NORMAL, groups)) GroupCornersByMap(scratch.Get(), variant, nullptr, groups);
  std::vector<int> aRecClass;
  MatchClassesOf(recs.aRec, surf_chan, aRecClass);
  auto class_of = [&](int f, int k) { return aRecClass[size_t(recs.aCornerRec[3 * size_t(f) + size_t(k % 3)])]; };
  auto* aBucket = static_cast<qel_CToolPrepTangentBucket*>(
      scratch->AllocBlock(sizeof(qel_CToolPrepTangentBucket) * size_t(groups.group_cnt), alignof(qel_CToolPrepTangentBucket)));
  for (int g = 0; g < groups.group_cnt; ++g) new (static_cast<void*>(aBucket + g)) qel_CToolPrepTangentBucket();

  // register corners
  const int corner_cnt = 3 * face_cnt;
  for (int c = 0; c < corner_cnt; ++c) {
    const int g = groups.aCornerGroup[size_t(c)];
    assert(g >= 0);
    aCornerEntry[size_t(c)] = qel_CToolPrepTangentSolver::Register(scratch.Get(), aBucket + g, corner_of(c / 3, c % 3),
                                                                   class_of(c / 3, c % 3 + 1), class_of(c / 3, c % 3 + 2));
  }

  // look up, then accumulate: two edges and twice the normal's tensor per corner
  auto accumulate = [&](int c) {
    const int f = c / 3;
    const int k = c % 3;
    qel_CToolPrepTangentEntry*& entry = aCornerEntry[size_t(c)];
    entry = solver.Lookup(entry, class_of(f, k + 1), class_of(f, k + 2));
    if (!entry) return;
    solver.Accumulate(entry, corner_of(f, k), corner_of(f, k + 1), corner_of(f, k + 2), gen_u, gen_v);
  };
  if (HasConstSums(recs.aRec, surf_chan) && !IsOneWorker()) {
    // Constant sums allocate nothing, and the entries of a bucket take only its corners: each
    // bucket on its own, its corners in corner order as the corner loop adds them, then its
    // entries solved.
    std::vector<int> aStart(size_t(groups.group_cnt) + 1);
    std::vector<int> aCorner(static_cast<size_t>(corner_cnt));
    BuildRows(
        corner_cnt, groups.group_cnt, aStart.data(), [&](int c) { return groups.aCornerGroup[size_t(c)]; },
        [&](int c, int place) { aCorner[size_t(place)] = c; });
    ParFor(size_t(groups.group_cnt), [&](size_t g) {
      for (int i = aStart[g]; i < aStart[g + 1]; ++i) accumulate(aCorner[size_t(i)]);
      for (qel_CToolPrepTangentEntry* entry : aBucket[g]) solver.Solve(entry, gen_u, gen_v);
    });
  } else {
    for (int c = 0; c < corner_cnt; ++c) accumulate(c);
    // solve; entries are independent, so any order gives the same tangents
    for (int g = 0; g < groups.group_cnt; ++g) {
      for (qel_CToolPrepTangentEntry* entry : aBucket[g]) solver.Solve(entry, gen_u, gen_v);
    }
  }

  // build: one new vertex per source record and entry, shared by its corners; the first new
  // vertex of a record lies in the block, at the record's place among those that get one
  std::vector<int> aRecSlot(recs.aRec.size(), 0);
  for (size_t c = 0; c < aCornerEntry.size(); ++c)
    if (aCornerEntry[c]) aRecSlot[size_t(recs.aCornerRec[c])] = 1;
  std::vector<uint8_t> aMade(recs.aRec.size(), 0);
  const int slot_cnt = ExclusiveScan(aRecSlot);
  ReserveFaces(pool, result, face_cnt);
  qel_CToolPrepRecBlock<qel_CToolPrepFace> face_block(pool, face_cnt);
  qel_CToolPrepRecBlock<qel_CToolPrepVertex> vertex_block(pool, slot_cnt);
  qel_CToolPrepSharedRecs shared(recs.aRec.size());
  for (int f = 0; f < face_cnt; ++f) {
    qel_CToolPrepFace* new_face = NewFaceLike(face_block, pool, f, variant->face_array->FetchAtRaw(f));
    for (int k = 0; k < 3; ++k) {
      qel_CToolPrepVertex* a = corner_of(f, k);
      const qel_CToolPrepTangentEntry* entry = aCornerEntry[3 * size_t(f) + size_t(k)];
      if (entry) {
        const int rec = recs.aCornerRec[3 * size_t(f) + size_t(k)];
        const uint64_t tag = uint64_t(reinterpret_cast<uintptr_t>(entry));
        qel_CToolPrepVertex* shared_a = shared.Find(rec, tag);
        if (!shared_a) {
          shared_a = aMade[size_t(rec)] ? NewVertexCopy(pool, a) : NewVertexCopyAt(vertex_block, pool, aRecSlot[size_t(rec)], a);
          aMade[size_t(rec)] = 1;
          if (gen_u) shared_a->tangentu = entry->TangentU;
          if (gen_v) shared_a->tangentv = entry->TangentV;
          shared.Keep(rec, tag, shared_a);
        }
        a = shared_a;
      }
      new_face->vertex_array.RefAtRaw(k) = a;
    }
    result->face_array->InsertBack(pool, new_face);
  }
  return result;
}
