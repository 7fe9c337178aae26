// Smooth normals, opposite vertices and neighbour faces of the variants' triangles.
#include "tool/prep/tool_prep.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <vector>

#include "tool/prep/tool_prep_par.h"
#include "tool/prep/tool_prep_rows.h"
#include "tool/prep/tool_prep_stage.h"

namespace {

void AppendFace(qel_CUtilMemPool* pool, qel_CToolPrepVariant* variant, qel_CToolPrepFace* face) {
  qel_InsertBackOf(pool, variant->face_array, face);
}

// ---------------------------------------------------------------------------
// normals

// The unit normal of the face into face_normal; false when the face is flat in some frame.
// A per-frame normal is written into scratch, whose array is reused from face to face; the
// intermediate values of animated faces go with a pool frame of their own.
// FaceNormalOf for a face whose points are constants: nothing is allocated.
bool ConstFaceNormalOf(const qel_CToolPrepFace* face, qel_CToolPrepFrmVec3& face_normal) {
  const qel_CToolPrepFrmVec3& point_a = CornerOf(face, 0)->point;
  const qel_CToolPrepFrmVec3& point_b = CornerOf(face, 1)->point;
  const qel_CToolPrepFrmVec3& point_c = CornerOf(face, 2)->point;
  const qel_CToolPrepFrmVec3 face_ortho = qel_CToolPrepFrmVec3::Cross(qel_CToolPrepFrmVec3::Sub(point_b, point_a),
                                                                      qel_CToolPrepFrmVec3::Sub(point_c, point_a));
  if (face_ortho.IsZero()) return false;
  face_normal = qel_CToolPrepFrmVec3::Normalized(face_ortho);
  return face_normal.IsValid();
}

bool FaceNormalOf(qel_CUtilMemPool* pool, const qel_CToolPrepFace* face, qel_CToolPrepFrmVec3::Rec* scratch,
                  qel_CToolPrepFrmVec3& face_normal) {
  const qel_CToolPrepFrmVec3& point_a = CornerOf(face, 0)->point;
  const qel_CToolPrepFrmVec3& point_b = CornerOf(face, 1)->point;
  const qel_CToolPrepFrmVec3& point_c = CornerOf(face, 2)->point;
  const int cnt = PerFrmCnt(point_a, point_b, point_c);
  if (cnt == 0) return ConstFaceNormalOf(face, face_normal);

  scratch->elem_array.Reserve(pool, cnt);
  {
    const qel_CToolPrepTermFrms frms({pool}, point_a, point_b, point_c);
    const qel_CToolPrepFrmVec3 face_ortho = qel_CToolPrepFrmVec3::Cross(qel_CToolPrepFrmVec3::Sub(point_b, point_a),
                                                                        qel_CToolPrepFrmVec3::Sub(point_c, point_a));
    if (face_ortho.IsZero()) return false;
    const qel_CToolPrepFrmVec3 normal = qel_CToolPrepFrmVec3::Normalized(face_ortho);
    if (!normal.IsValid()) return false;
    scratch->elem_array.SetCnt(pool, cnt);
    for (int i = 0; i < cnt; ++i) scratch->elem_array.RefAtRaw(i) = normal.GetFrmAt(i);
  }
  face_normal = qel_CToolPrepFrmVec3(scratch);
  return true;
}

// ---------------------------------------------------------------------------
// edge pairing

// Pending edges keyed by (first point, second point); equal keys keep their arrival order.
// Pairs edges whose points may hold NaN, where only the tree's own walk gives the answers.
class qel_CToolPrepEdgeTree {
 public:
  explicit qel_CToolPrepEdgeTree(qel_CUtilMemPool* pool) : m_Pool(pool) {}
  qel_CToolPrepEdgeTree(const qel_CToolPrepEdgeTree&) = delete;
  qel_CToolPrepEdgeTree& operator=(const qel_CToolPrepEdgeTree&) = delete;
  ~qel_CToolPrepEdgeTree() {
    while (Node* n = static_cast<Node*>(m_Tree.GetFirst())) {
      n->Extract();
      n->~Node();
    }
  }

  // Edge i of face runs from corner (i + 1) % 3 to (i + 2) % 3. When the oldest pending edge
  // with the reversed points exists, it leaves the tree and its number is returned; otherwise
  // the edge waits in the tree under the number edge and -1 is returned.
  int PairEdges(const qel_CToolPrepFace* face, int i, int edge) {
    const qel_CToolPrepFrmVec3& first = CornerOf(face, (i + 1) % 3)->point;
    const qel_CToolPrepFrmVec3& second = CornerOf(face, (i + 2) % 3)->point;

    Node* partner = LowerBound(second, first);
    if (partner && CompareKey(partner, second, first) == 0) {
      const int other = partner->edge;
      partner->Extract();
      partner->~Node();
      m_Free = new (static_cast<void*>(partner)) FreeLink{m_Free};
      return other;
    }

    Node* pos = UpperBound(first, second);
    m_Tree.InsertBefore(NewNode(first, second, edge), pos);
    return -1;
  }

 private:
  struct Node : qel_CUtilTreeBaseNode {
    Node(const qel_CToolPrepFrmVec3& f, const qel_CToolPrepFrmVec3& s, int e) : first(f), second(s), edge(e) {}
    qel_CToolPrepFrmVec3 first;
    qel_CToolPrepFrmVec3 second;
    int edge;
  };
  struct FreeLink {
    FreeLink* next;
  };
  static_assert(sizeof(FreeLink) <= sizeof(Node));

  static int CompareKey(const Node* n, const qel_CToolPrepFrmVec3& first, const qel_CToolPrepFrmVec3& second) {
    int c = qel_ToolPrepCompareFrm(n->first, first);
    return c ? c : qel_ToolPrepCompareFrm(n->second, second);
  }
  // first node whose key is not less than the key
  Node* LowerBound(const qel_CToolPrepFrmVec3& first, const qel_CToolPrepFrmVec3& second) const {
    Node* found = nullptr;
    for (qel_CUtilTreeBaseNode* t = m_Tree.GetRoot(); t;) {
      Node* n = static_cast<Node*>(t);
      if (CompareKey(n, first, second) < 0) {
        t = t->GetRight();
      } else {
        found = n;
        t = t->GetLeft();
      }
    }
    return found;
  }
  // first node whose key is greater than the key
  Node* UpperBound(const qel_CToolPrepFrmVec3& first, const qel_CToolPrepFrmVec3& second) const {
    Node* found = nullptr;
    for (qel_CUtilTreeBaseNode* t = m_Tree.GetRoot(); t;) {
      Node* n = static_cast<Node*>(t);
      if (CompareKey(n, first, second) <= 0) {
        t = t->GetRight();
      } else {
        found = n;
        t = t->GetLeft();
      }
    }
    return found;
  }
  Node* NewNode(const qel_CToolPrepFrmVec3& first, const qel_CToolPrepFrmVec3& second, int edge) {
    if (m_Free) {
      FreeLink* f = m_Free;
      m_Free = f->next;
      return new (static_cast<void*>(f)) Node(first, second, edge);
    }
    return qel_PoolNew<Node>(m_Pool, first, second, edge);
  }

  qel_CUtilMemPool* m_Pool;
  qel_CUtilTreeBase m_Tree;
  FreeLink* m_Free = nullptr;  // storage of paired nodes, reused before the pool is asked
};

// The partner of every edge 3 f + i (the edge of slot i of face f), -1 for one still pending
// at the end. Edges arrive in face order; an edge takes the oldest pending edge with its
// points reversed, else waits. An edge meets only edges between the same two points, so
// within each such class, swept in arrival order, a queue of the pending edges (all of one
// direction) gives the pairs the sequential walk gives.
void PairEdgesOf(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant, const qel_CToolPrepCornerRecs& recs,
                 std::vector<int>& aPartner) {
  const int face_cnt = qel_CntOf(variant->face_array);
  const int edge_cnt = 3 * face_cnt;
  aPartner.assign(size_t(edge_cnt), -1);
  qel_CToolPrepCornerGroups points;
  if (!GroupCornersByKey(recs, qel_STAGE_KEY_POINT, points)) {
    qel_CToolPrepEdgeTree tree(pool);
    for (int e = 0; e < edge_cnt; ++e) {
      const int other = tree.PairEdges(variant->face_array->FetchAtRaw(e / 3), e % 3, e);
      if (other < 0) continue;
      aPartner[size_t(e)] = other;
      aPartner[size_t(other)] = e;
    }
    return;
  }

  // equal points have equal numbers; any order of the numbers tells the two directions apart
  const std::vector<int>& aPoint = points.aCornerGroup;
  auto first_of = [&](int e) { return aPoint[size_t(e - e % 3 + (e % 3 + 1) % 3)]; };
  auto second_of = [&](int e) { return aPoint[size_t(e - e % 3 + (e % 3 + 2) % 3)]; };

  // bucket the edges by their lower point, in arrival order
  std::vector<int> aStart(size_t(points.group_cnt) + 1);
  std::vector<uint64_t> aEdge(static_cast<size_t>(edge_cnt));  // higher point in the upper half, edge in the lower
  BuildRows(
      edge_cnt, points.group_cnt, aStart.data(), [&](int e) { return std::min(first_of(e), second_of(e)); },
      [&](int e, int place) {
        const uint64_t hi = uint64_t(uint32_t(std::max(first_of(e), second_of(e))));
        aEdge[size_t(place)] = (hi << 32) | uint32_t(e);
      });

  // per bucket, the runs of one higher point in arrival order; the pending edges of a run are
  // queued in place at its start, behind the edges already read. A bucket's edges pair only
  // among themselves, so the buckets go in parallel.
  ParFor(size_t(points.group_cnt), [&](size_t g) {
    uint64_t* const bucket_end = aEdge.data() + aStart[g + 1];
    uint64_t* run = aEdge.data() + aStart[g];
    std::sort(run, bucket_end);
    while (run < bucket_end) {
      uint64_t* run_end = run + 1;
      while (run_end < bucket_end && (*run_end >> 32) == (*run >> 32)) ++run_end;
      uint64_t* head = run;
      uint64_t* tail = run;
      bool pending_up = false;
      for (uint64_t* r = run; r < run_end; ++r) {
        const int e = int(uint32_t(*r));
        const int first = first_of(e);
        const int second = second_of(e);
        // an edge between equal points is its own reverse
        const bool up = first < second;
        if (head < tail && (first == second || up != pending_up)) {
          const int other = int(uint32_t(*head++));
          aPartner[size_t(e)] = other;
          aPartner[size_t(other)] = e;
        } else {
          if (head == tail) {
            head = tail = run;
            pending_up = up;
          }
          *tail++ = uint64_t(uint32_t(e));
        }
      }
      run = run_end;
    }
  });
}


// ---------------------------------------------------------------------------
// normal sums

// true when no record of the corners has a per-frame point
bool HasConstPoints(const qel_CToolPrepCornerRecs& recs) {
  return std::none_of(recs.aRec.begin(), recs.aRec.end(),
                      [](const qel_CToolPrepVertex* v) { return v->point.HasFrmArray(); });
}

// The groups of the corners by (point, normal); with NaN in some key the map decides, entered
// by the corners of the faces is_valid(f) accepts only.
template <class IsValid>
void GroupForNormals(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant, const qel_CToolPrepCornerRecs& recs,
                     IsValid is_valid, qel_CToolPrepCornerGroups& groups) {
  if (GroupCornersByKey(recs, qel_STAGE_KEY_POINT_NORMAL, groups)) return;
  const int face_cnt = qel_CntOf(variant->face_array);
  std::vector<uint8_t> aDefine(3 * size_t(face_cnt), 0);
  for (int f = 0; f < face_cnt; ++f) {
    if (!is_valid(f)) continue;
    for (int k = 0; k < 3; ++k) aDefine[3 * size_t(f) + size_t(k)] = 1;
  }
  GroupCornersByMap(pool, variant, &aDefine, groups);
}

// Every group's sum of the unit normals of the valid faces at its corners, added in face
// order, then corner order, then normalized where it is not zero; aTouched tells the groups
// some valid face touched. Per-frame points: one face after the other, on this thread.
void SumNormals(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant, const qel_CToolPrepCornerRecs& recs,
                qel_CToolPrepCornerGroups& groups, qel_CUtilMemPoolArray<qel_CToolPrepFrmVec3>& aEntry,
                std::vector<uint8_t>& aTouched) {
  const int face_cnt = qel_CntOf(variant->face_array);
  qel_CToolPrepFrmVec3::Rec* scratch = qel_ToolPrepNewFrmRec<qel_CToolPrepVec3>(pool, 0);
  qel_CToolPrepFrmVec3 face_normal;
  GroupForNormals(
      pool, variant, recs,
      [&](int f) { return FaceNormalOf(pool, variant->face_array->FetchAtRaw(f), scratch, face_normal); }, groups);

  // accumulate in face order, then corner order; entries stay in the pool like map entries
  aEntry.SetCnt(pool, groups.group_cnt);
  aTouched.assign(size_t(groups.group_cnt), 0);
  for (int f = 0; f < face_cnt; ++f) {
    if (!FaceNormalOf(pool, variant->face_array->FetchAtRaw(f), scratch, face_normal)) continue;
    for (int k = 0; k < 3; ++k) {
      const int g = groups.aCornerGroup[3 * size_t(f) + size_t(k)];
      assert(g >= 0);
      AddInto(pool, aEntry.RefAtRaw(g), face_normal);
      aTouched[size_t(g)] = 1;
    }
  }

  // normalize; an entry that is zero in every frame stays the zero vector
  for (int g = 0; g < groups.group_cnt; ++g) {
    qel_CToolPrepFrmVec3& entry = aEntry.RefAtRaw(g);
    if (aTouched[size_t(g)] && !entry.IsZero()) entry = qel_CToolPrepFrmVec3::Normalized(entry);
  }
}

// SumNormals for constant points, whose sums are constants: face normals in parallel, then
// every group's sum on its own, over its corners in corner order, which is the order the
// face loop adds them.
void SumConstNormals(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant, const qel_CToolPrepCornerRecs& recs,
                     qel_CToolPrepCornerGroups& groups, qel_CUtilMemPoolArray<qel_CToolPrepFrmVec3>& aEntry,
                     std::vector<uint8_t>& aTouched) {
  const int face_cnt = qel_CntOf(variant->face_array);
  std::vector<qel_CToolPrepVec3> aFaceNormal(static_cast<size_t>(face_cnt));
  std::vector<uint8_t> aValid(size_t(face_cnt), 0);
  ParFor(size_t(face_cnt), [&](size_t f) {
    qel_CToolPrepFrmVec3 face_normal;
    aValid[f] = ConstFaceNormalOf(variant->face_array->FetchAtRaw(int(f)), face_normal);
    if (aValid[f]) aFaceNormal[f] = face_normal.GetConst();
  });
  GroupForNormals(pool, variant, recs, [&](int f) { return aValid[size_t(f)] != 0; }, groups);

  // the corners of each group in corner order; corners of no group in a row of their own
  const int corner_cnt = 3 * face_cnt;
  std::vector<int> aStart(size_t(groups.group_cnt) + 2);
  std::vector<int> aCorner(static_cast<size_t>(corner_cnt));
  BuildRows(
      corner_cnt, groups.group_cnt + 1, aStart.data(),
      [&](int c) {
        const int g = groups.aCornerGroup[size_t(c)];
        return g < 0 ? groups.group_cnt : g;
      },
      [&](int c, int place) { aCorner[size_t(place)] = c; });

  aEntry.SetCnt(pool, groups.group_cnt);
  aTouched.assign(size_t(groups.group_cnt), 0);
  ParFor(size_t(groups.group_cnt), [&](size_t g) {
    qel_CToolPrepFrmVec3 entry;
    bool touched = false;
    for (int i = aStart[g]; i < aStart[g + 1]; ++i) {
      const size_t f = size_t(aCorner[size_t(i)]) / 3;
      if (!aValid[f]) continue;
      entry.AddAssign(qel_CToolPrepFrmVec3(aFaceNormal[f]));
      touched = true;
    }
    if (touched && !entry.IsZero()) entry = qel_CToolPrepFrmVec3::Normalized(entry);
    aEntry.RefAtRaw(int(g)) = entry;
    aTouched[g] = touched;
  });
}

}  // namespace

qel_CToolPrepModel* GenNormal(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                              const qel_CToolPrepModel* model) {
  const qel_CUtilStr model_name = ModelNameOf(model);
  auto select = [&](qel_CToolPrepVariant* variant) {
    return IsKindMatching(handler, cfg->normal_gen_kind_pat_info, cfg->normal_gen_kind_pat, variant);
  };
  auto worker = [&](qel_CToolPrepVariant* variant) { return GenNormalVariant(handler, pool, variant, model_name); };
  return RunStage(pool, model, cfg->normal_new_kind, select, worker);
}

// Corners sharing a point and a source normal get the normalized sum of the unit normals of
// the faces touching them, once per corner; corners no valid face touched keep their normal.
// A variant without normals is reported and yields none.
qel_CToolPrepVariant* GenNormalVariant(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                       const qel_CToolPrepVariant* variant, const qel_CUtilStr& model_name) {
  if (!variant) return nullptr;
  if (!variant->has_normal) {
    qel_CUtilMsgHandler::ReportOf(
        handler, qel_MSG_ERROR,
        qel_CUtilMsg("tool/prep/tool_prep_normal.no_normal",
                     "Cannot generate new normal vectors for object '[1]' since this object has no normal vectors. ",
                     {qel_CUtilStr(), model_name}));
    return nullptr;
  }

  qel_CToolPrepVariant* result = CloneVariant(pool, variant);
  const int face_cnt = qel_CntOf(variant->face_array);
  qel_CToolPrepCornerRecs recs;
  NumberCornerRecs(variant, recs, true);
  qel_CToolPrepCornerGroups groups;
  auto* aEntry = qel_CUtilMemPoolArray<qel_CToolPrepFrmVec3>::Create(pool);
  std::vector<uint8_t> aTouched;
  if (HasConstPoints(recs) && !IsOneWorker()) {
    SumConstNormals(pool, variant, recs, groups, *aEntry, aTouched);
  } else {
    SumNormals(pool, variant, recs, groups, *aEntry, aTouched);
  }

  // build: one new vertex per source record and group, shared by its corners; the face's
  // serial before those of the vertices it is the first to use; the first vertex of source
  // record r lies at r in the block, records are numbered as they first come
  ReserveFaces(pool, result, face_cnt);
  qel_CToolPrepRecBlock<qel_CToolPrepFace> face_block(pool, face_cnt);
  qel_CToolPrepRecBlock<qel_CToolPrepVertex> vertex_block(pool, int(recs.aRec.size()));
  std::vector<uint8_t> aMade(recs.aRec.size(), 0);
  qel_CToolPrepSharedRecs shared(recs.aRec.size());
  for (int f = 0; f < face_cnt; ++f) {
    const qel_CToolPrepFace* face = variant->face_array->FetchAtRaw(f);
    qel_CToolPrepFace* new_face = NewFaceLike(face_block, pool, f, face);
    for (int k = 0; k < 3; ++k) {
      const size_t c = 3 * size_t(f) + size_t(k);
      const int rec = recs.aCornerRec[c];
      const int g = groups.aCornerGroup[c];
      const uint64_t tag = g >= 0 && aTouched[size_t(g)] ? uint64_t(g) + 1 : 0;
      qel_CToolPrepVertex* vertex = shared.Find(rec, tag);
      if (!vertex) {
        vertex = aMade[size_t(rec)] ? NewVertexCopy(pool, CornerOf(face, k))
                                    : NewVertexCopyAt(vertex_block, pool, rec, CornerOf(face, k));
        aMade[size_t(rec)] = 1;
        if (tag) vertex->normal = aEntry->FetchAtRaw(g);
        shared.Keep(recs.aCornerRec[c], tag, vertex);
      }
      new_face->vertex_array.RefAtRaw(k) = vertex;
    }
    AppendFace(pool, result, new_face);
  }
  return result;
}

qel_CToolPrepModel* GenOpp(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                           const qel_CToolPrepModel* model) {
  auto select = [&](qel_CToolPrepVariant* variant) {
    return IsKindMatching(handler, cfg->opp_gen_kind_pat_info, cfg->opp_gen_kind_pat, variant);
  };
  auto worker = [&](qel_CToolPrepVariant* variant) { return GenOppVariant(handler, pool, variant); };
  return RunStage(pool, model, cfg->opp_new_kind, select, worker);
}

// Each edge slot gets the far corner of the face across the edge, paired by point values
// with a reversed edge; the faces share their vertex records with the source.
qel_CToolPrepVariant* GenOppVariant(qel_CUtilMsgHandler*, qel_CUtilMemPool* pool,
                                    const qel_CToolPrepVariant* variant) {
  if (!variant) return nullptr;
  qel_CToolPrepVariant* result = CloneVariant(pool, variant);
  result->has_opp = true;
  const int face_cnt = qel_CntOf(variant->face_array);
  qel_CToolPrepCornerRecs recs;
  NumberCornerRecs(variant, recs, false);
  std::vector<int> aPartner;
  PairEdgesOf(pool, variant, recs, aPartner);

  // a new face shares the corners of its source, so the far corner is the source's; the
  // faces take their serials in face order, one after the other, so the workers make them
  if (face_cnt == 0) return result;
  qel_CToolPrepRecBlock<qel_CToolPrepFace> face_block(pool, face_cnt);
  result->face_array = qel_CUtilMemPoolArray<qel_CToolPrepFace*>::Create(pool);
  result->face_array->SetCnt(pool, face_cnt);
  const uint64_t first_serial = pool->NextSerial();
  for (int f = 1; f < face_cnt; ++f) pool->NextSerial();
  ParFor(size_t(face_cnt), [&](size_t f) {
    const qel_CToolPrepFace* face = variant->face_array->FetchAtRaw(int(f));
    qel_CToolPrepFace* new_face = face_block.NewAtWithSerial(int(f), first_serial + f);
    new_face->family = face->family;
    new_face->label = face->label;
    new_face->vertex_array = face->vertex_array;
    new_face->neigh_array = face->neigh_array;
    for (int i = 0; i < 3; ++i) {
      const int other = aPartner[3 * f + size_t(i)];
      new_face->opp_array.RefAtRaw(i) =
          other < 0 ? nullptr : variant->face_array->FetchAtRaw(other / 3)->vertex_array.FetchAtRaw(other % 3);
    }
    result->face_array->RefAtRaw(int(f)) = new_face;
  });
  return result;
}

qel_CToolPrepModel* GenNeigh(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                             const qel_CToolPrepModel* model) {
  ReportStageProgress(handler, "tool/prep/tool_prep_normal.generating_seal",
                      "Generating neighbor information for \"[1]\"...", model);
  auto select = [&](qel_CToolPrepVariant* variant) {
    return IsKindMatching(handler, cfg->neigh_gen_kind_pat_info, cfg->neigh_gen_kind_pat, variant);
  };
  auto worker = [&](qel_CToolPrepVariant* variant) { return GenNeighVariant(handler, pool, variant); };
  return RunStage(pool, model, cfg->neigh_new_kind, select, worker);
}

// A bare geometric variant: one family, a vertex per source record with its point and bone
// weights (per corner where it is not sound), the face across each edge; closed when every
// edge found its reversed partner.
qel_CToolPrepVariant* GenNeighVariant(qel_CUtilMsgHandler*, qel_CUtilMemPool* pool,
                                      const qel_CToolPrepVariant* variant) {
  if (!variant) return nullptr;
  qel_CToolPrepFamily* family = qel_CToolPrepFamily::Create(pool);
  qel_CToolPrepVariant* result = qel_CToolPrepVariant::Create(pool);
  result->kind_set = variant->kind_set;
  result->prec = variant->prec;
  result->key = variant->key;
  result->has_bones = variant->has_bones;
  result->has_neigh = true;

  const int face_cnt = qel_CntOf(variant->face_array);
  qel_CToolPrepCornerRecs recs;
  NumberCornerRecs(variant, recs, true);
  std::vector<int> aPartner;
  PairEdgesOf(pool, variant, recs, aPartner);

  // build: the face's serial before those of the vertices it is the first to use; the first
  // vertex of source record r lies at r in the block, records are numbered as they first come
  ReserveFaces(pool, result, face_cnt);
  qel_CToolPrepRecBlock<qel_CToolPrepFace> face_block(pool, face_cnt);
  qel_CToolPrepRecBlock<qel_CToolPrepVertex> vertex_block(pool, int(recs.aRec.size()));
  std::vector<uint8_t> aMade(recs.aRec.size(), 0);
  qel_CToolPrepSharedRecs shared(recs.aRec.size());
  for (int f = 0; f < face_cnt; ++f) {
    const qel_CToolPrepFace* face = variant->face_array->FetchAtRaw(f);
    qel_CToolPrepFace* new_face = face_block.NewAt(pool, f);
    new_face->family = family;
    for (int k = 0; k < 3; ++k) {
      const int rec = recs.aCornerRec[3 * size_t(f) + size_t(k)];
      qel_CToolPrepVertex* vertex = shared.Find(rec, 0);
      if (!vertex) {
        vertex = aMade[size_t(rec)] ? qel_CToolPrepVertex::Create(pool) : vertex_block.NewAt(pool, rec);
        aMade[size_t(rec)] = 1;
        const qel_CToolPrepVertex* corner = CornerOf(face, k);
        vertex->point = corner->point;
        vertex->bone_wgh_map = corner->bone_wgh_map;
        shared.Keep(rec, 0, vertex);
      }
      new_face->vertex_array.RefAtRaw(k) = vertex;
    }
    AppendFace(pool, result, new_face);
  }
  // the face across each edge, face by face on the workers
  ParFor(size_t(face_cnt), [&](size_t f) {
    for (int i = 0; i < 3; ++i) {
      const int other = aPartner[3 * f + size_t(i)];
      face_block.GetPtrAt(int(f))->neigh_array.RefAtRaw(i) = other < 0 ? nullptr : face_block.GetPtrAt(other / 3);
    }
  });
  result->closed = std::find(aPartner.begin(), aPartner.end(), -1) == aPartner.end();
  return result;
}
