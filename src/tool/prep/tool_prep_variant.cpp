// Variant assembly: pack selection, families and primitives, packetising and the concatenation of packets.
#include "tool/prep/tool_prep_variant.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "tool/prep/tool_prep_bone.h"
#include "tool/prep/tool_prep_optim.h"
#include "tool/prep/tool_prep_order.h"
#include "tool/prep/tool_prep_packet.h"
#include "tool/prep/tool_prep_par.h"
#include "tool/prep/tool_prep_rank.h"
#include "util/util_wildcard.h"

namespace {

// A null layer is compared as an empty one, so a missing entry and a default-made entry rank as
// equal. The texture name decides first, then the three wraps, then the filter; the first
// difference ends the comparison.
int CompareLayer(const qel_CToolPrepLayer* a, const qel_CToolPrepLayer* b) {
  static const qel_CToolPrepLayer empty;
  if (!a) a = &empty;
  if (!b) b = &empty;
  if (int r = qel_CUtilCoStr::Compare(a->tex_name, b->tex_name)) return r;
  if (int r = qel_CUtilCoStr::Compare(a->wrap_x, b->wrap_x)) return r;
  if (int r = qel_CUtilCoStr::Compare(a->wrap_y, b->wrap_y)) return r;
  if (int r = qel_CUtilCoStr::Compare(a->wrap_z, b->wrap_z)) return r;
  return qel_CUtilCoStr::Compare(a->filter, b->filter);
}

// Grows the model's bound by the lowest and highest position the vertex takes over its frames. The
// bound is only ever widened here, so the order in which corners are visited does not matter, and
// a missing corner leaves it as it was.
void WidenBound(qel_CToolPrepRtModel* rt_model, const qel_CToolPrepVertex* v) {
  if (!v) return;
  qel_CToolPrepVec3 lo = v->point.MinFrm();
  qel_CToolPrepVec3 hi = v->point.MaxFrm();
  qel_CToolPrepVec3& mn = rt_model->bound_min;
  qel_CToolPrepVec3& mx = rt_model->bound_max;
  if (lo.x < mn.x) mn.x = lo.x;
  if (lo.y < mn.y) mn.y = lo.y;
  if (lo.z < mn.z) mn.z = lo.z;
  if (hi.x > mx.x) mx.x = hi.x;
  if (hi.y > mx.y) mx.y = hi.y;
  if (hi.z > mx.z) mx.z = hi.z;
}
// ConcatPackets uses this both for the variant's total and for each family's sum. A count added to
// the packet record has to be added here too, or both sums would leave it out.
void AddCnt(qel_CToolPrepRtPacketCnt& sum, const qel_CToolPrepRtPacketCnt& c) {
  sum.vert_cnt += c.vert_cnt;
  sum.vert_ess_cnt += c.vert_ess_cnt;
  sum.idx_cnt += c.idx_cnt;
  sum.idx_ess_cnt += c.idx_ess_cnt;
  sum.bone_idx_cnt += c.bone_idx_cnt;
  sum.bone_idx_ess_cnt += c.bone_idx_ess_cnt;
}

// Packets from which ConcatPackets copies the lists of a variant without bones at once.
constexpr int kConcatAtOnceCnt = 1024;

// The lists of every packet copied into the variant's output arrays (reserved for them) as
// ConcatPackets appends them, each packet's at its own place, at once. Without bones nothing
// of it reports.
void CopyPacketListsAtOnce(qel_CUtilMemPool* pool, qel_CToolPrepRtVariant& rv) {
  // Where one packet's lists begin in the output arrays. The four offsets advance separately,
  // since a packet has different numbers of vertices, indices, opposites and neighbours.
  struct At {
    const qel_CToolPrepRtPacket* packet;
    int vert, idx, opp, neigh;
  };
  std::vector<At> aAt;
  At next{nullptr, 0, 0, 0, 0};
  for (const qel_CToolPrepRtFamily* fam : rv.family_rec_array)
    for (const qel_CToolPrepRtPacket* p : fam->packet_rec_array) {
      next.packet = p;
      // The entry is stored before the offsets advance, so it holds the packet's start and not its
      // end. With packets of 3 and 4 vertices the stored vert values are 0 and 3, and next.vert
      // ends at 7, the full size.
      aAt.push_back(next);
      next.vert += p->vertex_array.GetCnt();
      next.idx += p->idx_array.GetCnt();
      // An absent list adds nothing, so opp and neigh stay 0 and the SetCnt calls below leave
      // those two arrays without entries.
      next.opp += rv.has_opp ? p->opp_array.GetCnt() : 0;
      next.neigh += rv.has_neigh ? p->neigh_array.GetCnt() : 0;
    }
  // The sizes are set before any worker starts. The workers then write through raw pointers into
  // storage that must not grow or move while they run.
  rv.packet_vertex_array.SetCnt(pool, next.vert);
  rv.idx_array.SetCnt(pool, next.idx);
  rv.opp_array.SetCnt(pool, next.opp);
  rv.neigh_array.SetCnt(pool, next.neigh);
  // Each call writes only the ranges that begin at its own offsets, and those ranges do not
  // overlap, so the workers need no lock. The variant's counts and the offset list are only read.
  ParFor(aAt.size(), [&rv, &aAt](size_t i) {
    const At& at = aAt[i];
    const qel_CToolPrepRtPacket* p = at.packet;
    int* idx = rv.idx_array.GetPtrRaw() + at.idx;
    // Packet indices count from the packet's first vertex, so at.vert moves them to the output
    // range: index 2 in a packet starting at 3 becomes 5. Negative entries name no vertex and are
    // written as -1 instead of being shifted.
    for (int x : p->idx_array) *idx++ = x >= 0 ? x + at.vert : -1;
    if (rv.has_opp) {
      int* opp = rv.opp_array.GetPtrRaw() + at.opp;
      for (int x : p->opp_array) *opp++ = x >= 0 ? x + at.vert : -1;
    }
    // Neighbour entries are copied unchanged, unlike idx and opp, because they are not moved by
    // the vertex offset. The loop in ConcatPackets treats them the same way.
    if (rv.has_neigh) std::copy(p->neigh_array.begin(), p->neigh_array.end(), rv.neigh_array.GetPtrRaw() + at.neigh);
    std::copy(p->vertex_array.begin(), p->vertex_array.end(), rv.packet_vertex_array.GetPtrRaw() + at.vert);
  }, 64);
}

// Appends every packet's lists to the variant's output arrays, packet after packet, with
// vertex indices moved to the packet's output range, and fills the count tables.
void ConcatPackets(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                   qel_CToolPrepRtVariant* rt_variant) {
  // Runs when the packets of all families are final, extras included. The lists are either
  // appended here or copied by CopyPacketListsAtOnce; the count tables are filled by the same loop
  // in both cases, so both ways must lay the packets out in the same order.
  qel_CToolPrepRtVariant& rv = *rt_variant;

  // size the output arrays up front
  int packet_cnt = 0, vert_cnt = 0, idx_cnt = 0, ess_idx_cnt = 0;
  for (qel_CToolPrepRtFamily* fam : rv.family_rec_array)
    for (qel_CToolPrepRtPacket* p : fam->packet_rec_array) {
      ++packet_cnt;
      vert_cnt += p->vertex_array.GetCnt();
      idx_cnt += p->idx_array.GetCnt();
      // Opposites and neighbours are reserved at three per essential triangle, while idx_cnt takes
      // the whole index list of the packet.
      ess_idx_cnt += 3 * p->tri_ess_cnt;
    }
  rv.packet_vertex_array.Reserve(pool, vert_cnt);
  rv.idx_array.Reserve(pool, idx_cnt);
  rv.packet_array.Reserve(pool, packet_cnt);
  rv.family_array.Reserve(pool, rv.family_rec_array.GetCnt());
  if (rv.has_opp) rv.opp_array.Reserve(pool, ess_idx_cnt);
  if (rv.has_neigh) rv.neigh_array.Reserve(pool, ess_idx_cnt);
  if (rv.has_bones) {
    rv.bone_wgh_array.Reserve(pool, vert_cnt);
    if (rv.has_bone_subscr) rv.bone_subscr_array.Reserve(pool, vert_cnt);
  }

  // Bones rule out the copy at once: their weights and indices are appended vertex by vertex, with
  // a handler for reports, and so depend on the order. With few packets or a single worker the
  // plain loop is used.
  const bool at_once = !rv.has_bones && packet_cnt >= kConcatAtOnceCnt && !IsOneWorker();
  if (at_once) CopyPacketListsAtOnce(pool, rv);
  qel_CUtilMemPoolArray<qel_CUtilCoStr> bone_list;
  qel_CToolPrepRtPacketCnt total;
  for (qel_CToolPrepRtFamily* fam : rv.family_rec_array) {
    qel_CToolPrepRtFamilyCnt fam_cnt;
    for (qel_CToolPrepRtPacket* p : fam->packet_rec_array) {
      // The vertices of all packets before this one, since the total is raised only further down.
      // After packets of 3 and 4 vertices the third packet gets base 7.
      int base = total.vert_cnt;
      // Stays 0 for a variant without bones, and therefore also whenever the lists were copied at
      // once.
      int bone_cnt = 0;
      if (!at_once) {
        for (int x : p->idx_array) rv.idx_array.InsertBack(pool, x >= 0 ? x + base : -1);
        if (rv.has_opp)
          for (int x : p->opp_array) rv.opp_array.InsertBack(pool, x >= 0 ? x + base : -1);
        if (rv.has_neigh) rv.neigh_array.InsertBackArray(pool, p->neigh_array);

        // The packet's bone list has to be ready before its vertices are appended, as
        // AppendVertexBones takes it for each vertex and AppendPacketBoneIdx takes the same list
        // afterwards.
        if (rv.has_bones) GetPacketBoneList(pool, p, &bone_list);
        for (qel_CToolPrepVertex* v : p->vertex_array) {
          rv.packet_vertex_array.InsertBack(pool, v);
          if (rv.has_bones) AppendVertexBones(handler, pool, rt_model, rt_variant, bone_list, v);
        }
        if (rv.has_bones) bone_cnt = AppendPacketBoneIdx(pool, rt_model, rt_variant, bone_list);
      }

      // The full counts include what was added to the packet beyond its essential part; the ess
      // counts leave that out. A packet with 10 essential triangles has an idx_ess_cnt of 30,
      // however long its index list is.
      qel_CToolPrepRtPacketCnt c;
      c.vert_cnt = p->vertex_array.GetCnt();
      c.vert_ess_cnt = p->vert_ess_cnt;
      c.idx_cnt = p->idx_array.GetCnt();
      c.idx_ess_cnt = 3 * p->tri_ess_cnt;
      c.bone_idx_cnt = bone_cnt;
      c.bone_idx_ess_cnt = p->bone_idx_ess_cnt;
      rv.packet_array.InsertBack(pool, c);
      // Adding to the total must come after the indices were shifted, because the next packet's
      // base is read from it.
      AddCnt(total, c);
      AddCnt(fam_cnt.sum, c);
      ++fam_cnt.packet_cnt;
    }
    rv.family_array.InsertBack(pool, fam_cnt);
  }
  rv.vert_cnt = total.vert_cnt;
  rv.vert_ess_cnt = total.vert_ess_cnt;
  rv.idx_cnt = total.idx_cnt;
  rv.idx_ess_cnt = total.idx_ess_cnt;
  rv.bone_idx_cnt = total.bone_idx_cnt;
  rv.bone_idx_ess_cnt = total.bone_idx_ess_cnt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Families by content.

int qel_CToolPrepRtFamilyCompare::Compare(qel_CToolPrepFamily* const& a, qel_CToolPrepFamily* const& b) {
  // Orders families by what they contain, so two separate family objects with equal layers,
  // material and surface values compare as 0. The same pointer, or two nulls, is settled at once.
  if (a == b) return 0;
  // At this point at most one of the two is null, and the null one comes first.
  if (!a || !b) return a ? 1 : -1;
  int na = qel_CntOf(a->layer_array);
  int nb = qel_CntOf(b->layer_array);
  // The layer count decides before any layer is looked at: a family with one layer comes before a
  // family with two, whatever their texture names. It also lets the loop below use one index for
  // both lists.
  if (na != nb) return na < nb ? -1 : 1;
  for (int k = 0; k < na; ++k)
    if (int r = CompareLayer(a->layer_array->FetchAtRaw(k), b->layer_array->FetchAtRaw(k))) return r;
  if (int r = qel_CUtilCoStr::Compare(a->mtl, b->mtl)) return r;
  // A NaN would be neither less, greater nor equal under the plain operators and would break the
  // ordering. The helper gives it a fixed place at the end.
  if (int r = qel_ToolPrepCompareNanLast(a->frict, b->frict)) return r;
  if (int r = qel_ToolPrepCompareNanLast(a->softness, b->softness)) return r;
  return qel_ToolPrepCompareNanLast(a->bounce, b->bounce);
}

// ---------------------------------------------------------------------------
// Pack selection.

const qel_CToolPrepCfgPack* SelectPack(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg,
                                       const qel_CToolPrepModel* model, const qel_CToolPrepVariant* variant,
                                       int variant_idx) {
  // The first matching pack in configuration order wins, so a pack with a broad pattern hides
  // later packs that would match too. Null entries are passed over.
  if (cfg)
    for (int k = 0; k < cfg->pack_array.GetCnt(); ++k) {
      const qel_CToolPrepCfgPack* pack = cfg->pack_array.FetchAt(k);
      if (pack && IsKindMatching(handler, pack->kind_pat_info, pack->kind_pat, variant)) return pack;
    }
  // Reached when nothing matched and also when there is no configuration at all. The variant
  // number is reported counting from 1, so index 0 appears as 1.
  qel_CUtilMsgHandler::ReportOf(
      handler, qel_MSG_ERROR,
      qel_CUtilMsg("tool/prep/tool_prep_store.kind_not_found",
                   "No matching kind found for variant [2] of model \"[1]\" having kinds [#3]. ",
                   {qel_CUtilStr(), ModelNameOf(model), StrOfInt(variant_idx + 1, 0, 0),
                    StrOfKindSet(variant ? variant->kind_set : nullptr)}));
  // StartRtVariant turns this null into a null variant, which leaves the variant out of the model
  // while the others are still built.
  return nullptr;
}

// Usage comes from two sources: the variant's own kinds that match the pack's usage pattern, and
// the names the pack lists outright. If both yield nothing, StartRtVariant drops the variant.
void CollectUsage(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfgPack* pack,
                  const qel_CToolPrepVariant* variant, qel_CToolPrepRtVariant* rt_variant) {
  if (!pack || !rt_variant) return;
  if (variant && variant->kind_set)
    for (auto* n = variant->kind_set->GetFirstNode(); n; n = n->GetNext())
      if (qel_CUtilWildcard::IsMatching(handler, pack->usage_pat_info.GetChars(), pack->usage_pat.GetChars(),
                                        n->GetKey().GetChars()))
        rt_variant->usage.DefineAt(pool, n->GetKey());
  for (int k = 0; k < pack->usage_set.GetCnt(); ++k) {
    const qel_CUtilStr& u = pack->usage_set[k];
    // Checking first avoids allocating a second text in the pool for a name that a matching kind
    // has already defined.
    if (!rt_variant->usage.IsDefined(u.GetCoStr()))
      rt_variant->usage.DefineAt(pool, qel_CUtilMemPoolStr::Alloc(pool, u.GetChars(), u.GetLen()));
  }
}

// ---------------------------------------------------------------------------
// Families and primitives.

int SamplerModeOf(const qel_CToolPrepLayer* layer) {
  // Packs the wraps and the filter into one number: clamp takes bits 1, 2 and 4 for x, y and z,
  // mirror takes 8, 16 and 32, and the "std" filter takes 64. Mirror in x, clamp in y and the
  // "std" filter give 8 + 2 + 64 = 74. Any other text sets no bit, and a null layer gives 0.
  if (!layer) return 0;
  int mode = 0;
  if (layer->wrap_x == "clamp") mode |= 1;
  if (layer->wrap_x == "mirror") mode |= 8;
  if (layer->wrap_y == "clamp") mode |= 2;
  if (layer->wrap_y == "mirror") mode |= 16;
  if (layer->wrap_z == "clamp") mode |= 4;
  if (layer->wrap_z == "mirror") mode |= 32;
  if (layer->filter == "std") mode |= 64;
  return mode;
}

int GetRtFamilyIdx(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                   qel_CToolPrepRtVariant* rt_variant, qel_CToolPrepFamily* family) {
  // Gives the family's index in the variant, adding a runtime family on first use. Indices are
  // handed out in the order of first calls and stay valid, since families are only appended;
  // primitives store them, and AssignTriangles uses them to reach the family records.
  if (!family || !rt_variant) return -1;
  if (auto* n = rt_variant->family_map.FindNode(family)) return n->GetValue();

  qel_CToolPrepRtFamily* rf = qel_CToolPrepRtFamily::Create(pool);
  rf->family = family;
  int layer_cnt = qel_CntOf(family->layer_array);
  // Without layers both arrays stay null, so later readers have to allow for that, as
  // FinishRtVariant does by using qel_CntOf.
  if (layer_cnt > 0) {
    rf->tex_idx_array = qel_CUtilMemPoolArray<int>::Create(pool);
    rf->sampler_mode_array = qel_CUtilMemPoolArray<int>::Create(pool);
    rf->tex_idx_array->Reserve(pool, layer_cnt);
    rf->sampler_mode_array->Reserve(pool, layer_cnt);
    for (const qel_CToolPrepLayer* layer : *family->layer_array) {
      // A missing layer or a texture name absent from the model's map gives -1. An entry is still
      // added, so that position k in both arrays stays layer k of the family.
      int tex_idx = -1;
      if (layer && rt_model) tex_idx = rt_model->tex_name_map.GetAtDefault(layer->tex_name, -1);
      rf->tex_idx_array->InsertBack(pool, tex_idx);
      rf->sampler_mode_array->InsertBack(pool, SamplerModeOf(layer));
    }
  }
  // The count before the insertion is the new family's position, and the map must record that same
  // number.
  int idx = rt_variant->family_rec_array.GetCnt();
  rt_variant->family_rec_array.InsertBack(pool, rf);
  rt_variant->family_map.DefineAt(pool, family, idx);
  return idx;
}

void BuildPrimitives(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                     qel_CToolPrepRtVariant* rt_variant, const qel_CToolPrepVariant* variant) {
  // Copies spheres, capsules and boxes into the runtime variant, each with its family index in
  // place of the family pointer. A primitive that is null or has no family is left out, so output
  // positions can differ from those in the source arrays.
  if (!variant || !rt_variant) return;
  if (variant->prim_sphere_array)
    for (const qel_CToolPrepPrimSphere* s : *variant->prim_sphere_array) {
      if (!s || !s->family) continue;
      qel_CToolPrepRtSphere r;
      r.family_idx = GetRtFamilyIdx(pool, rt_model, rt_variant, s->family);
      r.center = s->center;
      r.radius = s->radius;
      rt_variant->prim_sphere_array.InsertBack(pool, r);
    }
  if (variant->prim_capsule_array)
    for (const qel_CToolPrepPrimCapsule* c : *variant->prim_capsule_array) {
      if (!c || !c->family) continue;
      qel_CToolPrepRtCapsule r;
      r.family_idx = GetRtFamilyIdx(pool, rt_model, rt_variant, c->family);
      r.start = c->start;
      r.end = c->end;
      r.radius = c->radius;
      rt_variant->prim_capsule_array.InsertBack(pool, r);
    }
  if (variant->prim_box_array)
    for (const qel_CToolPrepPrimBox* b : *variant->prim_box_array) {
      if (!b || !b->family) continue;
      qel_CToolPrepRtBox r;
      r.family_idx = GetRtFamilyIdx(pool, rt_model, rt_variant, b->family);
      r.center = b->center;
      r.quat = b->quat;
      r.locextend = b->locextend;
      rt_variant->prim_box_array.InsertBack(pool, r);
    }
  rt_variant->could_more_prim = variant->could_more_prim;
}

void AssignTriangles(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                     qel_CToolPrepRtVariant* rt_variant, const qel_CToolPrepVariant* variant,
                     qel_CUtilMemPool* scratch) {
  // Gives each family its list of triangle records. It goes from faces to records through
  // face_rec, notes for each record its family and first face, then walks the records in table
  // order to fill the lists. Families already added by BuildPrimitives keep their indices, and new
  // ones follow them.
  if (!variant || !rt_variant || !variant->face_array) return;
  // The rank table and the triangle lists are working data and go to the scratch pool, while the
  // families themselves are made in pool. Without a scratch pool everything lands in pool.
  if (!scratch) scratch = pool;
  std::vector<int> face_rec;
  qel_CToolPrepRtRankTable* t = BuildRankTable(scratch, variant, &face_rec);
  rt_variant->rank_table = t;

  // families in the order the faces first name them
  const int face_cnt = variant->face_array->GetCnt();
  const int rec_cnt = t->tri_face.GetCnt();
  // A record left at -1 has no face with a family and ends up in no list.
  std::vector<int> rec_family(static_cast<size_t>(rec_cnt), -1);
  std::vector<int> rec_face(static_cast<size_t>(rec_cnt), -1);  // the first face entry of the record
  for (int f = 0; f < face_cnt; ++f) {
    qel_CToolPrepFace* face = variant->face_array->FetchAtRaw(f);
    if (!face || !face->family) continue;
    int fam = GetRtFamilyIdx(pool, rt_model, rt_variant, face->family);
    // Several face entries can lead to the same record. The faces are visited in ascending order,
    // so the test below keeps the lowest face index.
    int r = face_rec[f];
    rec_family[r] = fam;
    if (rec_face[r] < 0) rec_face[r] = f;
  }

  // each family's triangles in key order; of equal keys the first face entry
  const int family_cnt = rt_variant->family_rec_array.GetCnt();
  // Counts records before equal keys are merged, so it is an upper bound for each family's list
  // and the reservation is enough.
  std::vector<int> fam_cnt(static_cast<size_t>(family_cnt), 0);
  for (int r = 0; r < rec_cnt; ++r)
    if (rec_family[r] >= 0) ++fam_cnt[rec_family[r]];
  for (int fam = 0; fam < family_cnt; ++fam)
    rt_variant->family_rec_array.FetchAtRaw(fam)->tri_rec_array.Reserve(scratch, fam_cnt[fam]);
  std::vector<int> fam_last_rank(static_cast<size_t>(family_cnt), -1);
  std::vector<int> fam_last_pos(static_cast<size_t>(family_cnt), -1);
  // Only the last rank of each family is remembered, so this relies on a family's records of equal
  // rank following each other. Take one family whose records 0, 1 and 2 have ranks 4, 4, 7 and
  // first faces 9, 2, 5: record 0 is added, record 1 replaces it because 2 < 9, and record 2 is
  // appended, which gives the list 1, 2.
  for (int r = 0; r < rec_cnt; ++r) {
    int fam = rec_family[r];
    if (fam < 0) continue;
    qel_CUtilMemPoolArray<int>& list = rt_variant->family_rec_array.FetchAtRaw(fam)->tri_rec_array;
    int rank = t->tri_rank.FetchAtRaw(r);
    if (fam_last_rank[fam] == rank) {
      if (rec_face[r] < fam_last_pos[fam]) {
        // The replacement keeps the list's length and order, since both records have the same
        // rank.
        list.RefAtRaw(list.GetCnt() - 1) = r;
        fam_last_pos[fam] = rec_face[r];
      }
      continue;
    }
    list.InsertBack(scratch, r);
    fam_last_rank[fam] = rank;
    fam_last_pos[fam] = rec_face[r];
  }
}

// ---------------------------------------------------------------------------
// Model and variant build.

namespace {

// The start of BuildRtVariant: the runtime variant with its usage, none without pack entry
// or usage.
qel_CToolPrepRtVariant* StartRtVariant(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                       const qel_CToolPrepCfgPack* pack, const qel_CToolPrepVariant* variant) {
  // A null pack is the normal result of SelectPack finding no match, so it ends quietly here; the
  // report has already been made.
  if (!variant || !pack) return nullptr;
  qel_CToolPrepRtVariant* rv = qel_CToolPrepRtVariant::Create(pool);
  CollectUsage(handler, pool, pack, variant, rv);
  return rv->usage.IsEmpty() ? nullptr : rv;
}

// The rest of BuildRtVariant on the variant StartRtVariant gave, without its key.
void FinishRtVariant(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                     const qel_CToolPrepCfgPack* pack, qel_CToolPrepRtModel* rt_model, const qel_CToolPrepModel* model,
                     qel_CToolPrepVariant* variant, int variant_idx, int variant_cnt, qel_CUtilMemPool* scratch,
                     qel_CToolPrepRtVariant* rv) {
  // Takes the variant through all its stages in a fixed order: limits and flags, bones, families
  // with their triangles, packets, extras, and last the joined output arrays. What must outlive
  // the build is made in pool, and working data goes to scratch, which may be the same pool.
  rv->kind_pat = qel_CUtilMemPoolStr::Alloc(pool, pack->kind_pat.GetChars(), pack->kind_pat.GetLen());
  rv->packet_max_vert_cnt = pack->packet_max_vert_cnt;
  rv->packet_max_tri_cnt = pack->packet_max_tri_cnt;
  rv->packet_max_bone_cnt = pack->packet_max_bone_cnt;
  rv->prec = variant->prec;

  rv->has_opp = variant->has_opp;
  rv->has_neigh = variant->has_neigh;
  rv->has_normal = variant->has_normal;
  rv->has_tangentu = variant->has_tangentu;
  rv->has_tangentv = variant->has_tangentv;
  rv->has_coloralpha = variant->has_coloralpha;
  rv->closed = variant->closed;
  rv->sealed = variant->sealed;
  rv->caulked = variant->caulked;
  // Must come before packetising and ConcatPackets, as the latter reads has_bones and
  // has_bone_subscr to decide which arrays to fill.
  DecideBones(model, variant, pack, rv);

  // primitives first: they fix the family indices of the families they refer to
  BuildPrimitives(pool, rt_model, rv, variant);
  // After this no further family is added, so the family count read below holds for the whole
  // packetising loop.
  AssignTriangles(pool, rt_model, rv, variant, scratch);

  qel_CToolPrepRtPacketBuilder builder(handler, scratch, rt_model, rv);
  int family_cnt = rv->family_rec_array.GetCnt();
  for (int f = 0; f < family_cnt; ++f) {
    qel_CToolPrepRtFamily* rf = rv->family_rec_array[f];
    // A chooser is made afresh for each family and decides the order in which its triangles are
    // taken. Without a configuration, or with optimize off, they are taken in key order.
    std::unique_ptr<qel_CToolPrepRtChooser> chooser =
        cfg && cfg->optimize ? MakeOptimChooser(rv, rf, pack) : MakeKeyOrderChooser(rf);
    PacketizeFamily(builder, cfg, variant_idx, variant_cnt, rf, f, family_cnt, *chooser);
  }
  // the pools of the builders that place extras at once, kept until the packets are copied out
  std::vector<qel_CUtilPtr<qel_CUtilMemPool>> extra_pools;
  // Extras change the packets, so they have to be placed before the limits are reported and before
  // ConcatPackets sizes and copies the lists.
  if (rv->has_neigh) PlaceExtras(builder, &extra_pools);
  ReportPacketLimits(handler, rt_model, rv);
  ConcatPackets(handler, pool, rt_model, rv);

  // Keeps the largest layer count of any family, including families that only primitives use.
  // Families with 1, 3 and 2 layers give 3.
  for (const qel_CToolPrepRtFamily* rf : rv->family_rec_array) {
    int n = qel_CntOf(rf->tex_idx_array);
    if (n > rv->tex_layer_cnt) rv->tex_layer_cnt = n;
  }
  // Reads the joined vertex list, so it can only run after ConcatPackets.
  for (const qel_CToolPrepVertex* v : rv->packet_vertex_array) {
    int n = v->tex_coord_array.GetCnt();
    if (n > rv->tex_attr_cnt) rv->tex_attr_cnt = n;
  }
}

// What of the variant was made in the scratch pool, let go before the pool goes: the
// writer reads none of it.
void ForgetScratch(qel_CToolPrepRtVariant* rv) {
  // Drops the references without touching the output arrays, which were made in the variant's own
  // pool. Any new member that is built from the scratch pool has to be let go here as well.
  rv->rank_table = nullptr;
  for (qel_CToolPrepRtFamily* rf : rv->family_rec_array) {
    rf->tri_rec_array.Forget();
    rf->packet_rec_array.Forget();
  }
}

// The model's records that do not depend on a variant's build: name, bones, texture names.
qel_CToolPrepRtModel* StartRtModel(qel_CUtilMemPool* pool, const qel_CToolPrepModel* model) {
  qel_CToolPrepRtModel* rm = qel_CToolPrepRtModel::Create(pool);
  rm->name = model->name;
  rm->source = model->source;

  // bones; a later bone of the same name takes over the name
  if (model->bone_array)
    for (const qel_CToolPrepBone* bone : *model->bone_array) {
      if (!bone) continue;
      // Both arrays keep an entry for each non-null bone, even for repeated names, so their
      // positions stay in step. For bones a, b, a there are three entries, and the map leads from
      // a to 2.
      int idx = rm->bone_name_array.GetCnt();
      rm->bone_name_array.InsertBack(pool, bone->name);
      rm->bone_transf_array.InsertBack(pool, qel_CToolPrepRtBoneTransf{bone->transl, bone->quat});
      rm->bone_name_map.DefineAt(pool, bone->name, idx);
    }

  // texture names of the families that faces refer to, in every variant
  int variant_cnt = qel_CntOf(model->model_variant_array);
  qel_CUtilMemPoolSet<qel_CUtilCoStr> tex_names;
  for (int i = 0; i < variant_cnt; ++i) {
    const qel_CToolPrepVariant* variant = model->model_variant_array->FetchAtRaw(i);
    if (!variant || !variant->face_array) continue;
    const qel_CToolPrepFamily* last = nullptr;
    for (const qel_CToolPrepFace* face : *variant->face_array) {
      // Faces often come in runs of one family; remembering the last one spares walking its layers
      // again for each face. A family that returns later is walked again, which changes nothing in
      // a set of names.
      if (!face || !face->family || face->family == last || !face->family->layer_array) continue;
      last = face->family;
      for (const qel_CToolPrepLayer* layer : *face->family->layer_array)
        if (layer) tex_names.DefineAt(pool, layer->tex_name);
    }
  }
  for (auto* n = tex_names.GetFirstNode(); n; n = n->GetNext()) {
    // The texture's index is the array's length before the insertion, so map and array agree.
    // GetRtFamilyIdx looks these indices up, which is why this must be done before any variant is
    // built.
    rm->tex_name_map.DefineAt(pool, n->GetKey(), rm->tex_name_array.GetCnt());
    rm->tex_name_array.InsertBack(pool, n->GetKey());
  }

  // the bound over every corner of every variant
  for (int i = 0; i < variant_cnt; ++i) {
    // Faces without a family count towards the bound too, unlike in the search for texture names
    // above.
    const qel_CToolPrepVariant* variant = model->model_variant_array->FetchAtRaw(i);
    if (!variant || !variant->face_array) continue;
    for (const qel_CToolPrepFace* face : *variant->face_array)
      if (face)
        for (int k = 0; k < 3; ++k) WidenBound(rm, face->vertex_array.FetchAtRaw(k));
  }
  return rm;
}

// What the model file and the index read of a variant whose file is written, in a pool of
// its own: its texts, usage, flags, counts and key (taken from it); its family and packet
// lists hold as many empty entries as it has families and packets.
qel_CToolPrepRtVariant* SummaryOf(qel_CUtilMemPool* pool, qel_CToolPrepRtVariant* rv) {
  // Texts are allocated again in the new pool because the pool holding the full variant is let go
  // right after this. A value that the model file or the index starts to read from a variant must
  // be carried over here.
  qel_CToolPrepRtVariant* s = qel_CToolPrepRtVariant::Create(pool);
  s->kind_pat = qel_CUtilMemPoolStr::Alloc(pool, rv->kind_pat.GetRaw());
  s->packet_max_vert_cnt = rv->packet_max_vert_cnt;
  s->packet_max_tri_cnt = rv->packet_max_tri_cnt;
  s->packet_max_bone_cnt = rv->packet_max_bone_cnt;
  for (auto* n = rv->usage.GetFirstNode(); n; n = n->GetNext())
    s->usage.DefineLast(pool, qel_CUtilMemPoolStr::Alloc(pool, n->GetKey().GetRaw()));
  // BuildRtModel still needs prec after the swap, to find the variant's place in the list.
  s->prec = rv->prec;
  s->has_bones = rv->has_bones;
  s->has_bone_subscr = rv->has_bone_subscr;
  s->has_opp = rv->has_opp;
  s->has_neigh = rv->has_neigh;
  s->has_normal = rv->has_normal;
  s->has_tangentu = rv->has_tangentu;
  s->has_tangentv = rv->has_tangentv;
  s->has_coloralpha = rv->has_coloralpha;
  s->tex_layer_cnt = rv->tex_layer_cnt;
  s->tex_attr_cnt = rv->tex_attr_cnt;
  s->closed = rv->closed;
  s->sealed = rv->sealed;
  s->caulked = rv->caulked;
  // Only the length is kept, so readers of a summary may ask for the count but not follow the
  // entries. The same holds for packet_array below.
  s->family_rec_array.SetCnt(pool, rv->family_rec_array.GetCnt());
  // BuildRtModel reads the frame count from this key to tell whether the model is animated, so it
  // has to move into the summary.
  s->key_array.TakeFrom(rv->key_array);
  s->bone_idx_cnt = rv->bone_idx_cnt;
  s->bone_idx_ess_cnt = rv->bone_idx_ess_cnt;
  s->vert_cnt = rv->vert_cnt;
  s->vert_ess_cnt = rv->vert_ess_cnt;
  s->packet_array.SetCnt(pool, rv->packet_array.GetCnt());
  s->idx_cnt = rv->idx_cnt;
  s->idx_ess_cnt = rv->idx_ess_cnt;
  s->could_more_prim = rv->could_more_prim;
  return s;
}

// The places of the built variants in the model's list, as BuildRtModel inserts them: each
// before the first variant before it of greater prec (-1 for one not built).
std::vector<int> PlacesOf(const std::vector<qel_CToolPrepRtVariant*>& built) {
  // Works out in advance the order that the insertion loop in BuildRtModel will produce, so the
  // two must stay in agreement. For precs 30, 10, 20, 10 the order becomes 1, 3, 2, 0 and the
  // places are 3, 0, 2, 1: the two variants of prec 10 keep their build order.
  std::vector<int> order;
  for (size_t i = 0; i < built.size(); ++i) {
    if (!built[i]) continue;
    size_t pos = order.size();
    while (pos > 0 && built[size_t(order[pos - 1])]->prec > built[i]->prec) --pos;
    order.insert(order.begin() + std::ptrdiff_t(pos), int(i));
  }
  // Turns the order round, from variant at a place to place of a variant. The result is indexed
  // like built, with gaps left at -1.
  std::vector<int> places(built.size(), -1);
  for (size_t j = 0; j < order.size(); ++j) places[size_t(order[j])] = int(j);
  return places;
}

// The variants built one after the other, everything in pool, each with its key.
std::vector<qel_CToolPrepRtVariant*> BuildVariantsInOrder(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                                          const qel_CToolPrepCfg* cfg, qel_CToolPrepRtModel* rm,
                                                          const qel_CToolPrepModel* model) {
  const int variant_cnt = qel_CntOf(model->model_variant_array);
  std::vector<qel_CToolPrepRtVariant*> out(static_cast<size_t>(variant_cnt), nullptr);
  for (int i = 0; i < variant_cnt; ++i) {
    qel_CToolPrepVariant* variant = model->model_variant_array->FetchAtRaw(i);
    // A missing variant keeps its null entry, so positions in the result match those in the model.
    if (!variant) continue;
    const qel_CToolPrepCfgPack* pack = SelectPack(handler, cfg, model, variant, i);
    out[size_t(i)] = BuildRtVariant(handler, pool, cfg, pack, rm, model, variant, i, variant_cnt);
  }
  return out;
}

// The variants built at once, each in a pool added to variant_pools and with a scratch pool
// that goes when it is built; their reports come out in variant order, and a variant's throw
// after the reports of the variants before it. The packs and usages are found first, one
// variant after the other (the keys copied then: a frame value's share count is not atomic),
// so that where the sink takes them each variant goes to it as soon as it is built, at its
// place in the model's list, and is let go for its summary.
std::vector<qel_CToolPrepRtVariant*> BuildVariantsAtOnce(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg,
                                                         qel_CToolPrepRtModel* rm, const qel_CToolPrepModel* model,
                                                         std::vector<qel_CUtilPtr<qel_CUtilMemPool>>& variant_pools,
                                                         const qel_CToolPrepRtVariantSink* sink) {
  const int variant_cnt = qel_CntOf(model->model_variant_array);
  const size_t cnt = static_cast<size_t>(variant_cnt);
  std::vector<qel_CUtilPtr<qel_CUtilMemPool>> aPool(cnt);
  // One recorder per variant holds its reports back, so that workers running side by side do not
  // mix them.
  std::vector<qel_CUtilPtr<qel_CUtilMsgHandler>> aRecorder = RecordersFor(handler, cnt);
  std::vector<std::exception_ptr> aError(cnt);
  std::vector<const qel_CToolPrepCfgPack*> aPack(cnt, nullptr);
  std::vector<qel_CToolPrepRtVariant*> built(cnt, nullptr);
  // a throw while starting ends the starts there: the variants after it are never reached
  size_t started = 0;
  for (; started < cnt; ++started) {
    const size_t i = started;
    aPool[i] = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
    qel_CToolPrepVariant* variant = model->model_variant_array->FetchAtRaw(int(i));
    if (!variant) continue;
    try {
      aPack[i] = SelectPack(aRecorder[i].Get(), cfg, model, variant, int(i));
      built[i] = StartRtVariant(aRecorder[i].Get(), aPool[i].Get(), aPack[i], variant);
      if (built[i]) built[i]->key_array = variant->key;
    } catch (...) {
      aError[i] = std::current_exception();
      // Counts the failing variant as started, so that PassOnInOrder reaches its reports and its
      // error.
      ++started;
      break;
    }
  }
  // The sink is told how many variants to expect before the first write. That number is known here
  // because variants without pack or usage have already dropped out.
  const bool to_sink = started == cnt && sink && sink->start(int(std::count_if(
                                                   built.begin(), built.end(), [](auto* rv) { return rv != nullptr; })));
  // Must be computed before the workers start, since they replace entries of built while others
  // are still running.
  const std::vector<int> places = PlacesOf(built);

  RunRecordedAtOnce(started, aRecorder, aError, [&](size_t i, qel_CUtilMsgHandler* recorder) {
    if (!built[i]) return;
    // Lives only as long as this call, so all references into it have to be gone by the end;
    // ForgetScratch sees to that before the variant is handed on.
    qel_CUtilPtr<qel_CUtilMemPool> scratch = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
    FinishRtVariant(recorder, aPool[i].Get(), cfg, aPack[i], rm, model, model->model_variant_array->FetchAtRaw(int(i)),
                    int(i), variant_cnt, scratch.Get(), built[i]);
    ForgetScratch(built[i]);
    if (!to_sink) return;
    sink->write(places[i], built[i]);
    qel_CUtilPtr<qel_CUtilMemPool> summary_pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
    // The order matters: the summary is made while the full variant's pool is still held by aPool,
    // and only the next assignment gives that pool up. Swapped, SummaryOf could read from memory
    // already released.
    built[i] = SummaryOf(summary_pool.Get(), built[i]);
    aPool[i] = summary_pool;
    if (sink->done) sink->done(int(i));
  });
  PassOnInOrder(handler, started, aRecorder, aError, [](size_t) {});
  // The variants returned live in these pools and not in the model's pool, so the caller has to
  // keep variant_pools for as long as it uses the model.
  for (qel_CUtilPtr<qel_CUtilMemPool>& pool : aPool) variant_pools.push_back(pool);
  return built;
}

}  // namespace

qel_CToolPrepRtModel* BuildRtModel(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                                   qel_CToolPrepModel* model,
                                   std::vector<qel_CUtilPtr<qel_CUtilMemPool>>* variant_pools,
                                   const qel_CToolPrepRtVariantSink* sink) {
  if (!model) return nullptr;
  qel_CToolPrepRtModel* rm = StartRtModel(pool, model);
  // Whether a list for pools is passed decides the way of building. Without one, the variants are
  // built in turn in the model's own pool and the sink is not used.
  const std::vector<qel_CToolPrepRtVariant*> built =
      variant_pools ? BuildVariantsAtOnce(handler, cfg, rm, model, *variant_pools, sink)
                    : BuildVariantsInOrder(handler, pool, cfg, rm, model);

  bool animated = false;
  for (qel_CToolPrepRtVariant* rv : built) {
    if (!rv) continue;
    // One built variant with more than one frame is enough to mark the model as animated. Variants
    // that were left out do not count.
    if (rv->key_array.GetFrmCnt() > 1) animated = true;

    // before the first variant of greater prec: equal precs keep build order
    int pos = rm->variant_array.GetCnt();
    while (pos > 0 && rm->variant_array.FetchAtRaw(pos - 1)->prec > rv->prec) --pos;
    rm->variant_array.InsertAt(pool, pos, rv);
  }
  // For a still model the range keeps the values it was created with, even if the source model has
  // a range of its own.
  if (animated) {
    rm->range[0] = model->range[0];
    rm->range[1] = model->range[1];
  }
  return rm;
}

qel_CToolPrepRtVariant* BuildRtVariant(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                       const qel_CToolPrepCfg* cfg, const qel_CToolPrepCfgPack* pack,
                                       qel_CToolPrepRtModel* rt_model, const qel_CToolPrepModel* model,
                                       qel_CToolPrepVariant* variant, int variant_idx, int variant_cnt) {
  qel_CToolPrepRtVariant* rv = StartRtVariant(handler, pool, pack, variant);
  if (!rv) return nullptr;
  // The same pool serves as scratch here, so the working lists live as long as the variant and
  // ForgetScratch is not needed.
  FinishRtVariant(handler, pool, cfg, pack, rt_model, model, variant, variant_idx, variant_cnt, pool, rv);
  // The variant cannot be null at this point, because StartRtVariant would have returned null for
  // it. BuildVariantsAtOnce sets the key itself, before its workers start.
  rv->key_array = variant->key;
  return rv;
}

int GetRtVariantCnt(const qel_CToolPrepRtModel* rt_model) { return rt_model ? rt_model->variant_array.GetCnt() : 0; }
