// The normal, tangent, opposite and neighbour workers against plain transcriptions of their
// algorithms (ordered map, sequential edge tree, frame-value arithmetic), field by field.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tbb/global_control.h>

#include "fixtures/fixture_mesh.h"
#include "tool/prep/tool_prep.h"

namespace {

// ---------------------------------------------------------------------------
// reference transcriptions

int RefCompareKey(const qel_CToolPrepFrmVec3& pa, const qel_CToolPrepFrmVec3& na, const qel_CToolPrepFrmVec3& pb,
                  const qel_CToolPrepFrmVec3& nb) {
  // The point decides first; the normal is consulted only when the points tie. Records at one
  // point with different normals are therefore separate keys, which keeps hard edges apart.
  const int c = qel_CToolPrepFrmVec3::Compare(pa, pb);
  return c ? c : qel_CToolPrepFrmVec3::Compare(na, nb);
}

struct RefKey {
  qel_CToolPrepFrmVec3 point;
  qel_CToolPrepFrmVec3 normal;
};
struct RefKeyCompare {
  static int Compare(const RefKey& a, const RefKey& b) { return RefCompareKey(a.point, a.normal, b.point, b.normal); }
};

// Looks a record's key up once: the stages give every corner of one vertex record the answer
// of its first look-up, which matters only where NaN keeps Compare from being an order.
template <class V>
class RefKeyMap {
 public:
  // The memo is keyed by record address and pins the value found on the first call, so a later
  // call for the same record never compares keys again. It stores the address of the value inside
  // the map, so a value must stay in place while further keys are defined.
  V& Define(qel_CUtilMemPool* pool, const qel_CToolPrepVertex* v) {
    auto it = m_Memo.find(v);
    if (it != m_Memo.end()) return *it->second;
    V& value = m_Map.RefAtDefine(pool, {v->point, v->normal});
    m_Memo.emplace(v, &value);
    return value;
  }
  // A record that was never defined falls back to a look-up by value, so it can still find the
  // entry an equal record made. Null means no record with that key was defined.
  V* Find(const qel_CToolPrepVertex* v) const {
    auto it = m_Memo.find(v);
    if (it != m_Memo.end()) return it->second;
    return m_Map.RefAtOrNull({v->point, v->normal});
  }
  auto* GetFirstNode() const { return m_Map.GetFirstNode(); }

 private:
  qel_CUtilMemPoolMap<RefKey, V, RefKeyCompare> m_Map;
  std::unordered_map<const qel_CToolPrepVertex*, V*> m_Memo;  // look-up only
};

// The model check leaves the record as it is, tried on a copy that takes no serial.
bool RefIsSound(qel_CUtilMemPool* pool, const qel_CToolPrepVertex* v) {
  // The probe is a local and not made through Create: the comparison later checks serials relative
  // to a base, and a serial taken here would shift those of all records made afterwards.
  qel_CToolPrepVertex probe;
  probe.point = v->point;
  probe.normal = v->normal;
  probe.tangentu = v->tangentu;
  probe.tangentv = v->tangentv;
  probe.coloralpha = v->coloralpha;
  probe.tex_coord_array.InsertBackArray(pool, v->tex_coord_array);
  probe.bone_wgh_map = v->bone_wgh_map;
  // The findings are thrown away; only the verdict counts, as it decides whether the record may be
  // shared.
  qel_CToolPrepCheckFindings findings;
  return CheckVertex(&probe, findings);
}

// The new records of a stage by (source record, result): a sound one serves every later
// corner with the same pair, any other only its own corner.
class RefSharedRecs {
 public:
  template <class Make>
  qel_CToolPrepVertex* Of(qel_CUtilMemPool* pool, const qel_CToolPrepVertex* source, const void* result, Make make) {
    // The source alone is not enough as a key: one source record can end up with different results
    // at different corners, as in the tangent stage, and then needs one new record per result.
    const auto it = m_Made.find({source, result});
    if (it != m_Made.end()) return it->second;
    qel_CToolPrepVertex* v = make();
    // A record that fails the check is returned but not remembered, so the next corner with the
    // same pair calls make again and gets a record and serial of its own.
    if (RefIsSound(pool, v)) m_Made.emplace(std::pair<const void*, const void*>(source, result), v);
    return v;
  }

 private:
  std::map<std::pair<const void*, const void*>, qel_CToolPrepVertex*> m_Made;  // look-up only
};

// Works in two passes: the first sums unit face normals per key of point and old normal, the
// second builds new faces whose corners take the normalized sum. A null variant, or one without
// normals, gives null, because the old normals are what separates the groups.
qel_CToolPrepVariant* RefNormal(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant) {
  if (!variant || !variant->has_normal) return nullptr;
  qel_CToolPrepVariant* result = CloneVariant(pool, variant);
  RefKeyMap<qel_CToolPrepFrmVec3> map;
  const int face_cnt = qel_CntOf(variant->face_array);
  for (int f = 0; f < face_cnt; ++f) {
    const qel_CToolPrepFace* face = variant->face_array->GetAt(f);
    const qel_CToolPrepFrmVec3& a = face->vertex_array[0]->point;
    // Cross product of the two edges leaving corner 0. For points (0,0,0), (2,0,0), (0,2,0) it is
    // (0,0,4), which normalizes to (0,0,1). A face with two equal corners gives zero and adds
    // nothing.
    const qel_CToolPrepFrmVec3 face_ortho = qel_CToolPrepFrmVec3::Cross(
        qel_CToolPrepFrmVec3::Sub(face->vertex_array[1]->point, a), qel_CToolPrepFrmVec3::Sub(face->vertex_array[2]->point, a));
    if (face_ortho.IsZero()) continue;
    // Normalizing before the sum gives each face the same weight, whatever its area.
    const qel_CToolPrepFrmVec3 face_normal = qel_CToolPrepFrmVec3::Normalized(face_ortho);
    if (!face_normal.IsValid()) continue;
    // The key uses the corner's old normal, so faces meeting at a point across a hard edge add to
    // different sums.
    for (int k = 0; k < 3; ++k) map.Define(pool, face->vertex_array[k]).AddAssign(face_normal);
  }
  // Normalizes in place, so pointers held by the memo see the final value. A sum that is zero, for
  // example from two faces pointing in opposite directions, stays zero.
  for (auto* n = map.GetFirstNode(); n; n = n->GetNext())
    if (!n->value.IsZero()) n->value = qel_CToolPrepFrmVec3::Normalized(n->value);
  RefSharedRecs shared;
  for (int f = 0; f < face_cnt; ++f) {
    const qel_CToolPrepFace* face = variant->face_array->GetAt(f);
    // The face is cloned before its corners' records. The comparison checks serials, so this order
    // of creation is part of the expected result.
    qel_CToolPrepFace* new_face = CloneFace(pool, face);
    for (int k = 0; k < 3; ++k) {
      const qel_CToolPrepVertex* source = face->vertex_array[k];
      // Null when only skipped faces touched this key; the clone then keeps the normal of its
      // source.
      const qel_CToolPrepFrmVec3* entry = map.Find(source);
      new_face->vertex_array.SetAt(k, shared.Of(pool, source, entry, [&] {
        qel_CToolPrepVertex* v = CloneVertex(pool, source);
        if (entry) v->normal = *entry;
        return v;
      }));
    }
    qel_InsertBackOf(pool, result->face_array, new_face);
  }
  return result;
}

// One smoothing group around a key: the records its corners connect to, the running sums, and the
// solved tangents. Corners with the same point and normal can still belong to different groups if
// their fans share no neighbour.
struct RefTangentEntry {
  std::vector<const qel_CToolPrepVertex*> neighb;
  qel_CToolPrepFrmVec3 entry_normal, sum_u, sum_v, tangent_u, tangent_v;
  qel_CToolPrepFrmMat3 delta_tensor;
  // Set when this group has been absorbed by another. Groups can be absorbed in turn, so readers
  // follow the chain until it is null.
  RefTangentEntry* merged = nullptr;
};

// Groups the corners of each key into connected fans, sums a least-squares system per fan, solves
// it for the tangents, and then builds the faces. The steps must run in this order, since fans can
// still merge until the last corner is registered.
qel_CToolPrepVariant* RefTangent(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant, int surf_chan,
                                 bool gen_u, bool gen_v) {
  qel_CToolPrepVariant* result = CloneVariant(pool, variant);
  result->has_tangentu = gen_u;
  result->has_tangentv = gen_v;
  const int face_cnt = qel_CntOf(variant->face_array);
  if (face_cnt == 0) return result;
  // The index wraps, so k + 1 and k + 2 are the other two corners: for k = 2 they are corners 0
  // and 1.
  auto corner = [&](int f, int k) { return variant->face_array->GetAt(f)->vertex_array[k % 3]; };
  // A record without the requested channel reads as a default coordinate, so records with fewer
  // channels still take part.
  auto coord = [&](const qel_CToolPrepVertex* v) {
    return surf_chan < v->tex_coord_array.GetCnt() ? v->tex_coord_array.GetAt(surf_chan) : qel_CToolPrepFrmVec2();
  };
  // Compares values, not addresses, so duplicated records connect faces just as a shared one does.
  // A record can fail to match even itself when it holds NaN; the pass after registration relies
  // on this.
  auto matching = [&](const qel_CToolPrepVertex* a, const qel_CToolPrepVertex* b) {
    return a->point.IsEqual(b->point) && a->normal.IsEqual(b->normal) && coord(a).IsEqual(coord(b));
  };
  auto holds = [&](const RefTangentEntry* e, const qel_CToolPrepVertex* v) {
    for (const qel_CToolPrepVertex* n : e->neighb)
      if (matching(n, v)) return true;
    return false;
  };
  // Owns every group until the function returns, absorbed ones too, so the merged pointers and the
  // corner table stay valid.
  std::vector<std::unique_ptr<RefTangentEntry>> aOwned;
  RefKeyMap<std::vector<RefTangentEntry*>*> map;
  // Each bucket is allocated on its own, so the pointers kept in the map survive growth of this
  // vector.
  std::vector<std::unique_ptr<std::vector<RefTangentEntry*>>> aBucket;
  // Indexed by 3 f + k, the group of corner k of face f.
  std::vector<RefTangentEntry*> aCornerEntry(3 * size_t(face_cnt));

  // register: entries of the bucket that hold a match of B or C merge into the last of them
  for (int f = 0; f < face_cnt; ++f) {
    for (int k = 0; k < 3; ++k) {
      const qel_CToolPrepVertex* a = corner(f, k);
      const qel_CToolPrepVertex* b = corner(f, k + 1);
      const qel_CToolPrepVertex* c = corner(f, k + 2);
      // A null slot marks the first corner with this key. The reference lets the new bucket be
      // stored straight into the map.
      std::vector<RefTangentEntry*>*& bucket = map.Define(pool, a);
      if (!bucket) bucket = aBucket.emplace_back(std::make_unique<std::vector<RefTangentEntry*>>()).get();
      RefTangentEntry* target = nullptr;
      // Runs from the back so that erasing position j leaves the positions still to be visited
      // unchanged. With neighbours {B, C} and {E, F} in the bucket, a corner linking C to E finds
      // {E, F} first, makes it the target and appends B and C to it.
      for (int j = int(bucket->size()) - 1; j >= 0; --j) {
        RefTangentEntry* e = (*bucket)[size_t(j)];
        if (!holds(e, b) && !holds(e, c)) continue;
        bucket->erase(bucket->begin() + j);
        if (!target) {
          target = e;
        } else {
          // This may leave duplicates in the list. It is used only for membership tests and never
          // for the sums, so they do not change the weights.
          target->neighb.insert(target->neighb.end(), e->neighb.begin(), e->neighb.end());
          e->merged = target;
        }
      }
      if (!target) target = aOwned.emplace_back(std::make_unique<RefTangentEntry>()).get();
      // The last corner registered wins, also over normals set by earlier corners of the group.
      target->entry_normal = a->normal;
      // The test for C runs after B has been added, so if the two match only one is stored.
      if (!holds(target, b)) target->neighb.push_back(b);
      if (!holds(target, c)) target->neighb.push_back(c);
      // The target was erased from its old position in the loop above, so this puts it back, now
      // as the last entry. That order decides which group absorbs the others next time.
      bucket->push_back(target);
      aCornerEntry[3 * size_t(f) + size_t(k)] = target;
    }
  }
  for (int f = 0; f < face_cnt; ++f) {
    for (int k = 0; k < 3; ++k) {
      // Chains can only be resolved once all corners are registered, because any later corner may
      // still merge groups.
      RefTangentEntry*& e = aCornerEntry[3 * size_t(f) + size_t(k)];
      // When neither neighbour matches itself, the corner is taken out: it adds nothing to the
      // sums, and the build step leaves its source record in place.
      if (!matching(corner(f, k + 1), corner(f, k + 1)) && !matching(corner(f, k + 2), corner(f, k + 2))) {
        e = nullptr;
        continue;
      }
      while (e->merged) e = e->merged;
    }
  }

  // accumulate with the frame-value operations, one new value per addition
  for (int f = 0; f < face_cnt; ++f) {
    for (int k = 0; k < 3; ++k) {
      // Builds the normal equations for a tangent t with dot(delta_point, t) close to the
      // coordinate difference on each edge. With A at the origin, normal (0,0,1), B at (2,0,0) one
      // u further and C at (0,2,0) with equal u, sum_u is (2,0,0) and the tensor is diag(4,4,2).
      RefTangentEntry* e = aCornerEntry[3 * size_t(f) + size_t(k)];
      if (!e) continue;
      const qel_CToolPrepVertex* a = corner(f, k);
      for (const qel_CToolPrepVertex* q : {corner(f, k + 1), corner(f, k + 2)}) {
        const qel_CToolPrepFrmVec3 delta_point = qel_CToolPrepFrmVec3::Sub(q->point, a->point);
        const qel_CToolPrepFrmVec2 delta_coord = qel_CToolPrepFrmVec2::Sub(coord(q), coord(a));
        if (gen_u) e->sum_u.AddAssign(qel_CToolPrepFrmVec3::Mul(delta_point, delta_coord.GetX()));
        if (gen_v) e->sum_v.AddAssign(qel_CToolPrepFrmVec3::Mul(delta_point, delta_coord.GetY()));
        // The terms are added one by one in this order. Float addition rounds, so folding the two
        // tensor terms into one or visiting C before B could change bits that the comparison
        // checks.
        e->delta_tensor.AddAssign(qel_CToolPrepFrmVec3::Outer(delta_point, delta_point));
        // The edges of a flat fan span only a plane, which would leave the tensor singular. The
        // outer product of the normal fills the missing direction; in the example above it
        // supplies the 2.
        e->delta_tensor.AddAssign(qel_CToolPrepFrmVec3::Outer(a->normal, a->normal));
      }
    }
  }

  // solve
  for (const auto& e : aOwned) {
    // Absorbed groups are solved too, but no corner refers to them after the chains were followed.
    // For diag(4,4,2) the inverse is diag(0.25,0.25,0.5), which turns the sum (2,0,0) into
    // (0.5,0,0) and, normalized, into (1,0,0).
    const qel_CToolPrepFrmMat3 inv = qel_CToolPrepFrmMat3::Inverse(e->delta_tensor);
    auto solve = [&](const qel_CToolPrepFrmVec3& sum) {
      const qel_CToolPrepFrmVec3 t = qel_CToolPrepFrmVec3::Normalized(
          qel_CToolPrepFrmVec3::Ortho(qel_CToolPrepFrmVec3::MulVecMat(sum, inv), e->entry_normal));
      // A result that fails the validity test is replaced by a default vector, so it does not
      // spread into the records.
      return t.IsValid() ? t : qel_CToolPrepFrmVec3();
    };
    if (gen_u) e->tangent_u = solve(e->sum_u);
    if (gen_v) e->tangent_v = solve(e->sum_v);
  }

  // build
  result->face_array = qel_CUtilMemPoolArray<qel_CToolPrepFace*>::Create(pool);
  RefSharedRecs shared;
  for (int f = 0; f < face_cnt; ++f) {
    qel_CToolPrepFace* new_face = CloneFace(pool, variant->face_array->GetAt(f));
    for (int k = 0; k < 3; ++k) {
      // Starts as the source record and stays so when the corner has no group. The normal stage
      // differs here: it makes a new record even for a corner without an entry.
      qel_CToolPrepVertex* v = corner(f, k);
      if (const RefTangentEntry* e = aCornerEntry[3 * size_t(f) + size_t(k)]) {
        // The lambda captures v by reference but runs inside this call, before the result is
        // assigned, so it still clones the source record.
        v = shared.Of(pool, v, e, [&] {
          qel_CToolPrepVertex* copy = CloneVertex(pool, v);
          if (gen_u) copy->tangentu = e->tangent_u;
          if (gen_v) copy->tangentv = e->tangent_v;
          return copy;
        });
      }
      new_face->vertex_array.SetAt(k, v);
    }
    result->face_array->InsertBack(pool, new_face);
  }
  return result;
}

// Pending edges in the library's tree, ordered by (first point, second point), equal keys in
// arrival order. store(edge, other) is called when edge 3 f + i pairs with the pending edge other.
void RefPairEdges(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant,
                  const std::function<void(int, int)>& store, bool& all_paired) {
  // A directed edge waiting for its opposite. The edge number 3 f + i packs face and slot; callers
  // unpack it with / 3 and % 3.
  struct Node : qel_CUtilTreeBaseNode {
    qel_CToolPrepFrmVec3 first, second;
    int edge = -1;
  };
  auto compare = [](const Node* n, const qel_CToolPrepFrmVec3& first, const qel_CToolPrepFrmVec3& second) {
    const int c = qel_CToolPrepFrmVec3::Compare(n->first, first);
    return c ? c : qel_CToolPrepFrmVec3::Compare(n->second, second);
  };
  // With upper false, returns the first node not less than the key; with upper true, the first
  // node greater than it. Null means there is no such node. For pending keys K, K, L, a search for
  // K gives the first K in the one case and L in the other.
  auto bound = [&](const qel_CUtilTreeBase& tree, const qel_CToolPrepFrmVec3& first,
                   const qel_CToolPrepFrmVec3& second, bool upper) {
    Node* found = nullptr;
    for (qel_CUtilTreeBaseNode* t = tree.GetRoot(); t;) {
      Node* n = static_cast<Node*>(t);
      const int c = compare(n, first, second);
      if (c < 0 || (upper && c == 0)) {
        t = t->GetRight();
      } else {
        found = n;
        t = t->GetLeft();
      }
    }
    return found;
  };
  qel_CUtilTreeBase tree;
  const int face_cnt = qel_CntOf(variant->face_array);
  for (int f = 0; f < face_cnt; ++f) {
    const qel_CToolPrepFace* face = variant->face_array->GetAt(f);
    for (int i = 0; i < 3; ++i) {
      // Slot i is the edge opposite corner i: slot 0 runs from corner 1 to 2, slot 1 from 2 to 0
      // and slot 2 from 0 to 1.
      const qel_CToolPrepFrmVec3& first = face->vertex_array[(i + 1) % 3]->point;
      const qel_CToolPrepFrmVec3& second = face->vertex_array[(i + 2) % 3]->point;
      // Looks for the same edge run the other way, and takes the oldest of several equal ones. Two
      // faces running an edge in the same direction do not pair; both wait for a reversed one.
      Node* partner = bound(tree, second, first, false);
      // The search may land on a larger key, so equality has to be confirmed.
      if (partner && compare(partner, second, first) == 0) {
        // Taking the partner out of the tree ensures that an edge is paired at most once, even
        // where three faces meet.
        partner->Extract();
        store(3 * f + i, partner->edge);
        continue;
      }
      Node* n = qel_PoolNew<Node>(pool);
      n->first = first;
      n->second = second;
      n->edge = 3 * f + i;
      // Inserting before the first greater node places the new edge behind all equal ones, which
      // keeps them in arrival order.
      tree.InsertBefore(n, bound(tree, first, second, true));
    }
  }
  // Must be read before the tree is emptied below. It is also true when there are no faces at all.
  all_paired = tree.IsEmpty();
  tree.ExtractAll();
}

// All new faces are made first, because pairing an edge writes into both faces by index.
qel_CToolPrepVariant* RefOpp(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant) {
  qel_CToolPrepVariant* result = CloneVariant(pool, variant);
  result->has_opp = true;
  const int face_cnt = qel_CntOf(variant->face_array);
  for (int f = 0; f < face_cnt; ++f) {
    qel_CToolPrepFace* new_face = CloneFaceFull(pool, variant->face_array->GetAt(f));
    // Clears any opposite records the source had, so an edge that finds no partner ends with null.
    for (int i = 0; i < 3; ++i) new_face->opp_array.SetAt(i, nullptr);
    qel_InsertBackOf(pool, result->face_array, new_face);
  }
  bool all_paired = false;
  RefPairEdges(pool, variant, [&](int edge, int other) {
    qel_CToolPrepFace* a = result->face_array->GetAt(edge / 3);
    qel_CToolPrepFace* b = result->face_array->GetAt(other / 3);
    // Each side gets the corner of the other face that is not on the shared edge. For edge 4 and
    // other 0, slot 1 of face 1 receives corner 0 of face 0, and slot 0 of face 0 receives corner
    // 1 of face 1.
    a->opp_array.SetAt(edge % 3, b->vertex_array[other % 3]);
    b->opp_array.SetAt(other % 3, a->vertex_array[edge % 3]);
  }, all_paired);
  return result;
}

// Starts from an empty variant, not a clone, and carries over only the fields set here. All new
// faces belong to one new family, created ahead of the variant so that the serials come in the
// expected order.
qel_CToolPrepVariant* RefNeigh(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant) {
  qel_CToolPrepFamily* family = qel_CToolPrepFamily::Create(pool);
  qel_CToolPrepVariant* result = qel_CToolPrepVariant::Create(pool);
  result->kind_set = variant->kind_set;
  result->prec = variant->prec;
  result->key = variant->key;
  result->has_bones = variant->has_bones;
  result->has_neigh = true;
  const int face_cnt = qel_CntOf(variant->face_array);
  RefSharedRecs shared;
  for (int f = 0; f < face_cnt; ++f) {
    const qel_CToolPrepFace* face = variant->face_array->GetAt(f);
    qel_CToolPrepFace* new_face = qel_CToolPrepFace::Create(pool);
    new_face->family = family;
    for (int k = 0; k < 3; ++k) {
      const qel_CToolPrepVertex* source = face->vertex_array[k];
      // The result part of the key is null, so sharing depends on the source record alone.
      new_face->vertex_array.SetAt(k, shared.Of(pool, source, nullptr, [&] {
        qel_CToolPrepVertex* v = qel_CToolPrepVertex::Create(pool);
        // Only the point and the bone weights are copied; the other attributes keep the values
        // Create gives them.
        v->point = source->point;
        v->bone_wgh_map = source->bone_wgh_map;
        return v;
      }));
    }
    qel_InsertBackOf(pool, result->face_array, new_face);
  }
  bool all_paired = false;
  RefPairEdges(pool, variant, [&](int edge, int other) {
    qel_CToolPrepFace* a = result->face_array->GetAt(edge / 3);
    qel_CToolPrepFace* b = result->face_array->GetAt(other / 3);
    a->neigh_array.SetAt(edge % 3, b);
    b->neigh_array.SetAt(other % 3, a);
  }, all_paired);
  // Closed means that every edge found a reversed partner; one open edge is enough to make it
  // false.
  result->closed = all_paired;
  return result;
}

// ---------------------------------------------------------------------------
// comparison

template <class E>
std::vector<uint32_t> BitsOf(const qel_CToolPrepFrm<E>& v) {
  // Raw bits make the comparison stricter than ==: 0 and -0 differ, while a NaN equals a NaN with
  // the same bits. The frame flag and count go in first, so a constant and an animated value with
  // equal numbers still differ.
  std::vector<uint32_t> bits;
  auto add = [&](const E& e) {
    // Requires an element size that is a multiple of 4 bytes; a remainder would be left out of the
    // copy.
    uint32_t a[sizeof(E) / 4];
    std::memcpy(a, &e, sizeof(a));
    bits.insert(bits.end(), a, a + sizeof(a) / 4);
  };
  bits.push_back(v.HasFrmArray());
  bits.push_back(uint32_t(v.GetFrmCnt()));
  add(v.GetConst());
  if (v.HasFrmArray())
    for (int i = 0; i < v.GetFrmCnt(); ++i) add(v.GetFrmAt(i));
  return bits;
}

// First-seen numbers of records, so that two results can be compared by their sharing.
class RecNumbers {
 public:
  // Null is -1, and a new pointer gets the count of those seen before it. Records A, B, A number
  // 0, 1, 0 and so equal X, Y, X, while X, Y, Y gives 0, 1, 1 and shows different sharing.
  int Of(const void* p) {
    if (!p) return -1;
    auto [it, fresh] = m_Num.try_emplace(p, int(m_Num.size()));
    return it->second;
  }

 private:
  std::unordered_map<const void*, int> m_Num;  // look-up only
};

// Every field the stages produce: flags, faces in order, records by serial and sharing,
// every frame value bit for bit, slots as records or face indices.
void ExpectSameResult(const qel_CToolPrepVariant* src, const qel_CToolPrepVariant* want, uint64_t want_base,
                      const qel_CToolPrepVariant* got, uint64_t got_base) {
  // A failed ASSERT only leaves this function, so callers that loop check HasFailure themselves.
  // When both are null there is nothing more to compare, and src may be null as well.
  ASSERT_EQ(want == nullptr, got == nullptr);
  if (!want) return;
  EXPECT_EQ(want->kind_set, got->kind_set);
  EXPECT_EQ(std::memcmp(&want->prec, &got->prec, sizeof(float)), 0);
  EXPECT_EQ(want->surf_chan, got->surf_chan);
  EXPECT_EQ(BitsOf(want->key), BitsOf(got->key));
  const qel_CUtilInitBool qel_CToolPrepVariant::*flags[] = {
      &qel_CToolPrepVariant::has_normal, &qel_CToolPrepVariant::has_tangentu, &qel_CToolPrepVariant::has_tangentv,
      &qel_CToolPrepVariant::has_coloralpha, &qel_CToolPrepVariant::has_bones, &qel_CToolPrepVariant::has_opp,
      &qel_CToolPrepVariant::has_neigh, &qel_CToolPrepVariant::closed, &qel_CToolPrepVariant::sealed,
      &qel_CToolPrepVariant::caulked};
  for (auto flag : flags) EXPECT_EQ(bool(want->*flag), bool(got->*flag));
  const int face_cnt = qel_CntOf(want->face_array);
  // Has to stop here on a mismatch, because the loops below index both face arrays with this
  // count.
  ASSERT_EQ(face_cnt, qel_CntOf(got->face_array));
  // The two results have different face objects, so neighbour slots can only be compared through
  // the position of the face they point to.
  std::unordered_map<const qel_CToolPrepFace*, int> want_face, got_face;  // look-up only
  for (int f = 0; f < face_cnt; ++f) {
    want_face.emplace(want->face_array->GetAt(f), f);
    got_face.emplace(got->face_array->GetAt(f), f);
  }
  RecNumbers want_num, got_num;
  for (int f = 0; f < face_cnt; ++f) {
    SCOPED_TRACE(testing::Message() << "face " << f);
    const qel_CToolPrepFace* s = src->face_array->GetAt(f);
    const qel_CToolPrepFace* w = want->face_array->GetAt(f);
    const qel_CToolPrepFace* g = got->face_array->GetAt(f);
    // Both runs draw serials from one pool, so only the distance from each run's base is
    // comparable: serial 103 with base 100 equals serial 253 with base 250.
    EXPECT_EQ(w->serial - want_base, g->serial - got_base);
    EXPECT_EQ(w->family == s->family, g->family == s->family);
    EXPECT_EQ(want_num.Of(w->family), got_num.Of(g->family));
    EXPECT_EQ(w->label.GetChars(), g->label.GetChars());
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(testing::Message() << "corner " << k);
      const qel_CToolPrepVertex* wv = w->vertex_array[k];
      const qel_CToolPrepVertex* gv = g->vertex_array[k];
      EXPECT_EQ(want_num.Of(wv), got_num.Of(gv));
      // a record of the source is the same record in both; a new one has the same place
      // in the order of creation
      EXPECT_EQ(wv == s->vertex_array[k], gv == s->vertex_array[k]);
      // A serial below the base means the record existed before the run, so it is a source record
      // and both results must hold the same pointer.
      if (wv->serial < want_base) {
        EXPECT_EQ(wv, gv);
      } else {
        EXPECT_EQ(wv->serial - want_base, gv->serial - got_base);
      }
      EXPECT_EQ(BitsOf(wv->point), BitsOf(gv->point));
      EXPECT_EQ(BitsOf(wv->normal), BitsOf(gv->normal));
      EXPECT_EQ(BitsOf(wv->tangentu), BitsOf(gv->tangentu));
      EXPECT_EQ(BitsOf(wv->tangentv), BitsOf(gv->tangentv));
      EXPECT_EQ(BitsOf(wv->coloralpha), BitsOf(gv->coloralpha));
      ASSERT_EQ(wv->tex_coord_array.GetCnt(), gv->tex_coord_array.GetCnt());
      for (int t = 0; t < wv->tex_coord_array.GetCnt(); ++t)
        EXPECT_EQ(BitsOf(wv->tex_coord_array.GetAt(t)), BitsOf(gv->tex_coord_array.GetAt(t)));
      EXPECT_EQ(wv->bone_wgh_map, gv->bone_wgh_map);
    }
  }
  for (int f = 0; f < face_cnt; ++f) {
    const qel_CToolPrepFace* w = want->face_array->GetAt(f);
    const qel_CToolPrepFace* g = got->face_array->GetAt(f);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(testing::Message() << "face " << f << " slot " << i);
      // Compared by address, so the filled slots must refer to the same record in both results,
      // which holds for records that both take over from the source.
      EXPECT_EQ(w->opp_array[i], g->opp_array[i]);
      auto index_of = [](const std::unordered_map<const qel_CToolPrepFace*, int>& faces, const qel_CToolPrepFace* n) {
        // The codes keep an empty slot (-1) apart from a face that is not in the result's own
        // array (-2).
        if (!n) return -1;
        auto it = faces.find(n);
        return it == faces.end() ? -2 : it->second;
      };
      EXPECT_EQ(index_of(want_face, w->neigh_array[i]), index_of(got_face, g->neigh_array[i]));
    }
  }
}

// ---------------------------------------------------------------------------
// meshes

// Small random meshes: few distinct values so that points, normals and coordinates repeat,
// hard edges, flat faces, -0, inf and (with nan) NaN; records shared between faces and
// duplicated; edges of one, two and three faces in either direction; frm_cnt > 0 animates
// some records, and frames of one animated value may be shared.
qel_CToolPrepVariant* RandomMesh(qel_CUtilMemPool* pool, uint32_t seed, int frm_cnt, bool nan, int face_max) {
  // The generator's sequence is fixed by the standard and the range is cut with %, not with a
  // library distribution, so a seed gives the same picks on every platform. The argument of pick
  // must be positive.
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  const float values[] = {0.0f, 1.0f, -1.0f, 2.0f, 0.5f, -0.0f, INFINITY, NAN};
  // Seven picks in eight come from the first five values. The eighth draws from the whole table,
  // or from all but NaN when nan is false, so -0 and infinity stay rare enough for points to
  // repeat.
  auto value = [&]() { return values[pick(pick(8) == 0 ? (nan ? 8 : 7) : 5)]; };
  // Braces evaluate their elements from left to right, so the order of the random draws is fixed.
  auto vec3 = [&]() { return qel_CToolPrepVec3{value(), value(), value()}; };
  std::vector<qel_CToolPrepFrmVec3> aShared;
  auto frm3 = [&](bool animated) {
    if (!animated) return qel_CToolPrepFrmVec3(vec3());
    // One animated value in four reuses an earlier one, so that separate records hold copies of
    // the same frames.
    if (!aShared.empty() && pick(4) == 0) return aShared[size_t(pick(int(aShared.size())))];
    qel_CToolPrepFrmVec3 v;
    for (int i = 0; i < frm_cnt; ++i) v.InsertBackFrm(pool, vec3());
    aShared.push_back(v);
    return v;
  };
  const qel_CToolPrepVec3 normals[] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
  std::vector<qel_CToolPrepVertex*> aVertex;
  const int vertex_cnt = 3 + pick(20);
  for (int i = 0; i < vertex_cnt; ++i) {
    const bool animated = frm_cnt > 0 && pick(3) == 0;
    qel_CToolPrepVertex* v = qel_CToolPrepVertex::Create(pool);
    v->point = frm3(animated);
    // Most normals come from three axes, so equal points often meet with equal or with clearly
    // different normals.
    v->normal = pick(3) == 0 ? frm3(animated) : qel_CToolPrepFrmVec3(normals[pick(3)]);
    // Gives 0 to 2 channels, so a stage also meets records that lack the channel it was asked for.
    const int coord_cnt = pick(3);
    for (int t = 0; t < coord_cnt; ++t)
      v->tex_coord_array.InsertBack(pool, qel_CToolPrepFrmVec2(qel_CToolPrepVec2{float(pick(3)), value()}));
    if (pick(4) == 0) TestSetBone(pool, v, "root", 0.5f);
    aVertex.push_back(v);
    if (pick(4) == 0) aVertex.push_back(CloneVertex(pool, v));
  }
  qel_CToolPrepFamily* families[] = {TestFamily(pool, "a"), TestFamily(pool, "b")};
  std::vector<qel_CToolPrepFace*> aFace;
  const int face_cnt = pick(face_max + 1);
  for (int f = 0; f < face_cnt; ++f) {
    qel_CToolPrepVertex* c[3];
    // Corners are drawn independently, so a face may repeat a record and have no area.
    for (qel_CToolPrepVertex*& v : c) v = aVertex[size_t(pick(int(aVertex.size())))];
    // reuse an edge of an earlier face, mostly reversed
    if (!aFace.empty() && pick(2) == 0) {
      const qel_CToolPrepFace* o = aFace[size_t(pick(int(aFace.size())))];
      const int i = pick(3);
      const bool reversed = pick(4) != 0;
      // Slot i of the old face runs from corner i + 1 to i + 2. Swapping the two makes the new
      // face run it backwards, so the edges can pair; one time in four the direction is kept, so
      // they cannot.
      c[0] = o->vertex_array[reversed ? (i + 2) % 3 : (i + 1) % 3];
      c[1] = o->vertex_array[reversed ? (i + 1) % 3 : (i + 2) % 3];
    }
    aFace.push_back(TestFace(pool, families[pick(2)], c[0], c[1], c[2]));
  }
  qel_CToolPrepVariant* variant = TestVariant(pool, {"visual"}, aFace);
  variant->has_normal = true;
  variant->has_bones = pick(2) == 0;
  return variant;
}

// A wavy grid of nx by ny quads, large enough that every parallel loop of the stages splits:
// each vertex its own point, normal and texture coordinates (all distinct); every fifth
// vertex has a twin record with its values that the faces of odd rows take instead, so that
// records of one key meet in one group; frm_cnt > 0 animates the points of every third row.
qel_CToolPrepVariant* WavyGrid(qel_CUtilMemPool* pool, int nx, int ny, int frm_cnt) {
  auto height = [](int x, int y, int frm) { return 0.25f * std::sin(0.37f * float(x) + 0.11f * float(frm)) * std::cos(0.23f * float(y)); };
  std::vector<qel_CToolPrepVertex*> aVertex, aTwin;
  for (int y = 0; y <= ny; ++y)
    for (int x = 0; x <= nx; ++x) {
      const qel_CToolPrepVec3 n{-0.3f * std::cos(0.37f * float(x)), 0.2f * std::sin(0.23f * float(y)), 1.0f};
      qel_CToolPrepVertex* v = TestVertex(pool, {float(x), float(y), height(x, y, 0)}, n);
      if (frm_cnt > 0 && y % 3 == 0) {
        // Drops the constant point set by TestVertex, so the value is built from frames alone.
        v->point = qel_CToolPrepFrmVec3();
        for (int k = 0; k < frm_cnt; ++k) v->point.InsertBackFrm(pool, {float(x), float(y), height(x, y, k)});
      }
      TestAddTexCoord(pool, v, {0.37f * float(x) + 0.01f * float(y), 0.61f * float(y) - 0.02f * float(x)});
      aVertex.push_back(v);
      // Both vectors have the same length and layout, so one index formula serves even and odd
      // rows; away from the twins they hold the same pointer.
      aTwin.push_back((x + y) % 5 == 0 ? CloneVertex(pool, v) : v);
    }
  qel_CToolPrepFamily* family = TestFamily(pool, "a");
  std::vector<qel_CToolPrepFace*> aFace;
  for (int y = 0; y < ny; ++y)
    for (int x = 0; x < nx; ++x) {
      const std::vector<qel_CToolPrepVertex*>& v = y % 2 ? aTwin : aVertex;
      auto at = [&](int i, int j) { return v[size_t(j * (nx + 1) + i)]; };
      // The two triangles of a quad share the diagonal from (x, y) to (x + 1, y + 1) and run it in
      // opposite directions, so it pairs.
      aFace.push_back(TestFace(pool, family, at(x, y), at(x + 1, y), at(x + 1, y + 1)));
      aFace.push_back(TestFace(pool, family, at(x, y), at(x + 1, y + 1), at(x, y + 1)));
    }
  qel_CToolPrepVariant* variant = TestVariant(pool, {"visual"}, aFace);
  variant->has_normal = true;
  return variant;
}

// Pairs a stage with its transcription under one signature, so a single set of tests serves all of
// them.
struct StageCase {
  const char* name;
  std::function<qel_CToolPrepVariant*(qel_CUtilMemPool*, const qel_CToolPrepVariant*)> stage;
  std::function<qel_CToolPrepVariant*(qel_CUtilMemPool*, const qel_CToolPrepVariant*)> ref;
};

// googletest finds this overload by argument lookup and prints the name in place of the raw bytes
// of the parameter.
void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class StageGoldenTest : public ::testing::TestWithParam<StageCase> {
 protected:
  // runs both on the variant in one pool frame and compares the results
  void Check(const qel_CToolPrepVariant* variant) {
    // The frame spans both runs and the comparison, so the records of both results are still there
    // when they are compared.
    qel_CUtilMemPoolFrm frm(pool);
    // Each base is read directly before its run; anything created in between would shift the
    // relative serials.
    const uint64_t want_base = pool.Get()->NextSerial();
    const qel_CToolPrepVariant* want = GetParam().ref(pool, variant);
    const uint64_t got_base = pool.Get()->NextSerial();
    const qel_CToolPrepVariant* got = GetParam().stage(pool, variant);
    ExpectSameResult(variant, want, want_base, got, got_base);
  }

  qel_TestPool pool;
};

TEST_P(StageGoldenTest, RandomSmallMeshesMatchTheTranscription) {
  struct Kind {
    int frm_cnt;
    bool nan;
  };
  const Kind kinds[] = {{0, false}, {0, true}, {2, false}, {3, true}};
  for (const Kind& kind : kinds) {
    for (uint32_t seed = 1; seed <= 400; ++seed) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " frames " << kind.frm_cnt << " nan " << kind.nan);
      qel_CUtilMemPoolFrm frm(pool);
      Check(RandomMesh(pool, seed, kind.frm_cnt, kind.nan, 24));
      // Stops at the first failing mesh, so the trace names one seed and is not followed by
      // hundreds of others.
      if (HasFailure()) return;
    }
  }
}

// Enough faces that every group, hash table and bucket holds many members.
TEST_P(StageGoldenTest, LargerMeshesMatchTheTranscription) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    qel_CUtilMemPoolFrm frm(pool);
    // Odd seeds are constant and even ones have two frames; seeds 5 and 6 add NaN, so it is tried
    // in both forms.
    Check(RandomMesh(pool, seed, seed % 2 ? 0 : 2, seed > 4, 3000));
    if (HasFailure()) return;
  }
  qel_CUtilMemPoolFrm frm(pool);
  for (std::vector<qel_CToolPrepFace*> faces : {TestGrid(pool, nullptr, 24, 17), TestCube(pool, nullptr, true),
                                                TestCube(pool, nullptr, false), TestTetrahedron(pool, nullptr, false)}) {
    qel_CToolPrepVariant* variant = TestVariant(pool, {"visual"}, faces);
    variant->has_normal = true;
    Check(variant);
  }
}

// 48,000 faces: pieces of corners, buckets of keys and groups all split over the workers.
TEST_P(StageGoldenTest, SplitLoopsMatchTheTranscription) {
  for (int frm_cnt : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "frames " << frm_cnt);
    qel_CUtilMemPoolFrm frm(pool);
    // 200 by 120 quads of two triangles each make the 48,000 faces.
    Check(WavyGrid(pool, 200, 120, frm_cnt));
  }
}

// The same records, serials and slots whatever the worker count: one thread against eight, on
// meshes that split every loop, and on one of many corners over few records, NaN among them.
TEST_P(StageGoldenTest, OneThreadAndEightGiveTheSameRecords) {
  struct Mesh {
    const char* name;
    std::function<qel_CToolPrepVariant*()> make;
  };
  const Mesh meshes[] = {
      {"wavy", [&] { return WavyGrid(pool, 200, 120, 0); }},
      {"wavy animated", [&] { return WavyGrid(pool, 200, 120, 3); }},
      {"random", [&] { return RandomMesh(pool, 7, 0, true, 40000); }},
  };
  for (const Mesh& mesh : meshes) {
    SCOPED_TRACE(mesh.name);
    qel_CUtilMemPoolFrm frm(pool);
    const qel_CToolPrepVariant* variant = mesh.make();
    auto run = [&](size_t thread_cnt, uint64_t& base) {
      // The limit holds only while this object lives, so it covers the stage call and ends with
      // the lambda.
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, thread_cnt);
      base = pool.Get()->NextSerial();
      return GetParam().stage(pool, variant);
    };
    uint64_t one_base = 0;
    uint64_t eight_base = 0;
    // Both runs read the same variant and leave their results in the same pool frame, so source
    // records can be compared by address.
    const qel_CToolPrepVariant* one = run(1, one_base);
    const qel_CToolPrepVariant* eight = run(8, eight_base);
    ExpectSameResult(variant, one, one_base, eight, eight_base);
    if (HasFailure()) return;
  }
}

TEST_P(StageGoldenTest, EmptyAndMissingVariants) {
  // Without normals the normal stage is expected to give null, and with the flag set an empty
  // result, so the same variant is checked in both states.
  qel_CToolPrepVariant* empty = TestVariant(pool, {"visual"}, {});
  Check(empty);
  empty->has_normal = true;
  Check(empty);
  Check(nullptr);
}

// The lambdas fit stages with different parameters to the common signature. The normal
// transcription handles null itself; the others dereference the variant, so their wrappers return
// null first. The case names end up in the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Stages, StageGoldenTest,
    ::testing::Values(
        StageCase{"normal",
                  [](qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) { return GenNormalVariant(nullptr, p, v, "m"); },
                  [](qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) { return RefNormal(p, v); }},
        StageCase{"tangent_uv",
                  [](qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) { return GenTangentVariant(p, v, 0, true, true); },
                  [](qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) { return v ? RefTangent(p, v, 0, true, true) : nullptr; }},
        StageCase{"tangent_u",
                  [](qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) { return GenTangentVariant(p, v, 0, true, false); },
                  [](qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) { return v ? RefTangent(p, v, 0, true, false) : nullptr; }},
        StageCase{"tangent_v_chan1",
                  [](qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) { return GenTangentVariant(p, v, 1, false, true); },
                  [](qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) { return v ? RefTangent(p, v, 1, false, true) : nullptr; }},
        StageCase{"opp",
                  [](qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) { return GenOppVariant(nullptr, p, v); },
                  [](qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) { return v ? RefOpp(p, v) : nullptr; }},
        StageCase{"neigh",
                  [](qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) { return GenNeighVariant(nullptr, p, v); },
                  [](qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) { return v ? RefNeigh(p, v) : nullptr; }}),
    [](const testing::TestParamInfo<StageCase>& info) { return std::string(info.param.name); });

}  // namespace
