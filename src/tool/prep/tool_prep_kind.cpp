// Kinds and kind sets, record clones, vertex orderings and the frame every generation stage runs in.
#include "tool/prep/tool_prep.h"
#include "tool/prep/tool_prep_stage.h"

#include "util/util_wildcard.h"

namespace {

// Compare, two constants without the call
template <class E>
inline int CompareFrm(const qel_CToolPrepFrm<E>& a, const qel_CToolPrepFrm<E>& b) {
  // One animated operand is enough to need the general comparison; GetConst is used only when
  // neither side has a frame array.
  if (!a.HasFrmArray() && !b.HasFrmArray()) return qel_ToolPrepCompareElem(a.GetConst(), b.GetConst());
  return qel_CToolPrepFrm<E>::Compare(a, b);
}

// bone weights in bone-name order, absent maps counting as empty; names first, then weights
// (one map walked against itself is equal, NaN weights comparing equal)
inline int CompareBoneWgh(const qel_CToolPrepBoneWghMap* a, const qel_CToolPrepBoneWghMap* b) {
  if (a == b) return 0;
  auto* na = a ? a->GetFirstNode() : nullptr;
  auto* nb = b ? b->GetFirstNode() : nullptr;
  // Both maps are walked in step and the first difference decides, so a weight at an earlier bone
  // outranks a name at a later one: {arm 0.3, leg 0.7} comes before {arm 0.5, hip 0.5} because 0.3
  // < 0.5, although hip sorts before leg.
  for (;; na = na->GetNext(), nb = nb->GetNext()) {
    if (!na && !nb) return 0;
    // A map that runs out first is the lesser, so {arm 0.5} comes before {arm 0.5, leg 0.5}, and
    // an absent map before one with entries.
    if (!na) return -1;
    if (!nb) return 1;
    int c = qel_SysStrcmp(na->GetKey().GetChars(), nb->GetKey().GetChars());
    if (c != 0) return c < 0 ? -1 : 1;
    if (na->GetValue() < nb->GetValue()) return -1;
    if (na->GetValue() > nb->GetValue()) return 1;
  }
}

// shared attributes of both vertex clones
void CopyVertexFrm(qel_CUtilMemPool* pool, qel_CToolPrepVertex* dst, const qel_CToolPrepVertex* src) {
  dst->point = src->point;
  dst->normal = src->normal;
  dst->tangentu = src->tangentu;
  dst->tangentv = src->tangentv;
  dst->coloralpha = src->coloralpha;
  // This appends where the lines above assign, so dst must come without texture-coordinate sets to
  // end up with exactly those of src.
  dst->tex_coord_array.InsertBackArray(pool, src->tex_coord_array);
}

}  // namespace

// True as soon as one kind of the variant fits the pattern. A variant without kinds fits no
// pattern, not even one that would accept everything.
bool IsKindMatching(qel_CUtilMsgHandler* handler, const qel_CUtilStr& info, const qel_CUtilStr& pattern,
                    const qel_CToolPrepVariant* variant) {
  if (!variant || !variant->kind_set) return false;
  for (auto* n = variant->kind_set->GetFirstNode(); n; n = n->GetNext()) {
    if (qel_CUtilWildcard::IsMatching(handler, info.GetChars(), pattern.GetChars(), n->GetKey().GetChars())) return true;
  }
  return false;
}

// Returns true also when the kind was already there, and false for an absent variant. The set is
// changed in place, so on a clone that still shares its source's set the new kind shows up in
// both.
bool AddKind(qel_CUtilMemPool* pool, qel_CToolPrepVariant* variant, qel_CUtilCoStr kind) {
  if (!variant) return false;
  if (!variant->kind_set) variant->kind_set = qel_CToolPrepKindSet::Create(pool);
  // the set keeps its own pool copy of the text
  if (variant->kind_set->IsDefined(kind)) return true;
  return variant->kind_set->DefineAt(pool, qel_CUtilMemPoolStr::Alloc(pool, kind.GetChars()));
}

// The array pointer is taken by reference because RunStage starts from a cloned model whose list
// has not been set. An absent variant is appended too, as an empty slot.
void AppendVariant(qel_CUtilMemPool* pool, qel_CToolPrepVariantArray*& array, qel_CToolPrepVariant* variant) {
  qel_InsertBackOf(pool, array, variant);
}

qel_CUtilStr StrOfKindSet(const qel_CToolPrepKindSet* kind_set) {
  qel_CUtilStrBuf buf;
  if (kind_set) {
    for (auto* n = kind_set->GetFirstNode(); n; n = n->GetNext()) {
      // The buffer can stand in for a first-entry flag because each kind writes at least its two
      // quotes, even an empty one. Kinds a and b give "a" "b".
      if (!buf.IsEmpty()) buf.AppendChar(' ');
      buf.AppendChar('"');
      qel_CUtilStrLit::ExpandStr(buf, n->GetKey(), true, '"', '\'');
      buf.AppendChar('"');
    }
  }
  if (buf.IsEmpty()) buf.Append("<none>");
  return buf.GetStr();
}

// The variant list is left out on purpose: RunStage fills it anew. The bones are those of the
// source model, not copies.
qel_CToolPrepModel* CloneModel(qel_CUtilMemPool* pool, const qel_CToolPrepModel* model) {
  if (!model) return nullptr;
  qel_CToolPrepModel* r = qel_CToolPrepModel::Create(pool);
  r->source = model->source;
  r->name = model->name;
  r->range[0] = model->range[0];
  r->range[1] = model->range[1];
  r->bone_array = model->bone_array;
  return r;
}

// A shallow clone without the face array, which the caller has to supply. The flags are carried
// over all the same, so they describe the clone only once its faces match them.
qel_CToolPrepVariant* CloneVariant(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant) {
  if (!variant) return nullptr;
  qel_CToolPrepVariant* r = qel_CToolPrepVariant::Create(pool);
  // Shared with the source; clear this pointer before AddKind if the clone is to have kinds of its
  // own.
  r->kind_set = variant->kind_set;
  r->prec = variant->prec;
  r->surf_chan = variant->surf_chan;
  r->seal_tol = variant->seal_tol;
  r->key = variant->key;
  r->prim_sphere_array = variant->prim_sphere_array;
  r->prim_capsule_array = variant->prim_capsule_array;
  r->prim_box_array = variant->prim_box_array;
  r->could_more_prim = variant->could_more_prim;
  r->has_normal = variant->has_normal;
  r->has_tangentu = variant->has_tangentu;
  r->has_tangentv = variant->has_tangentv;
  r->has_coloralpha = variant->has_coloralpha;
  r->has_bones = variant->has_bones;
  r->has_opp = variant->has_opp;
  r->has_neigh = variant->has_neigh;
  r->closed = variant->closed;
  r->sealed = variant->sealed;
  r->caulked = variant->caulked;
  return r;
}

qel_CToolPrepFace* CloneFace(qel_CUtilMemPool* pool, const qel_CToolPrepFace* face) {
  if (!face) return nullptr;
  qel_CToolPrepFace* r = qel_CToolPrepFace::Create(pool);
  r->family = face->family;
  r->label = face->label;
  return r;
}

qel_CToolPrepFace* CloneFaceFull(qel_CUtilMemPool* pool, const qel_CToolPrepFace* face) {
  qel_CToolPrepFace* r = CloneFace(pool, face);
  if (!r) return nullptr;
  // The entries are pointers to vertex records, so the cloned face stands on the source's own
  // vertices and a change to one of them shows through both faces.
  r->vertex_array = face->vertex_array;
  r->opp_array = face->opp_array;
  r->neigh_array = face->neigh_array;
  return r;
}

void CopyVertexAll(qel_CUtilMemPool* pool, qel_CToolPrepVertex* dst, const qel_CToolPrepVertex* src) {
  CopyVertexFrm(pool, dst, src);
  dst->bone_wgh_map = src->bone_wgh_map;
}

qel_CToolPrepVertex* CloneVertex(qel_CUtilMemPool* pool, const qel_CToolPrepVertex* vertex) {
  qel_CToolPrepVertex* r = CloneVertexNoBones(pool, vertex);
  // The null test on r also covers an absent vertex, for which CloneVertexNoBones returns null.
  // The weight map is shared with the source.
  if (r) r->bone_wgh_map = vertex->bone_wgh_map;
  return r;
}

qel_CToolPrepVertex* CloneVertexNoBones(qel_CUtilMemPool* pool, const qel_CToolPrepVertex* vertex) {
  if (!vertex) return nullptr;
  qel_CToolPrepVertex* r = qel_CToolPrepVertex::Create(pool);
  CopyVertexFrm(pool, r, vertex);
  return r;
}

namespace {

// The vertex orderings after the absent rules; one record against itself is equal in each.
inline int ComparePos(const qel_CToolPrepVertex* a, const qel_CToolPrepVertex* b) {
  // Weights count as part of the position, so two vertices at one point with different bone
  // weights stay distinct.
  if (int c = CompareFrm(a->point, b->point)) return c;
  return CompareBoneWgh(a->bone_wgh_map, b->bone_wgh_map);
}

// Each ordering refines the one before it: a list sorted by this one is also sorted by ComparePos,
// and CompareVertexAll refines it further.
inline int ComparePosNormal(const qel_CToolPrepVertex* a, const qel_CToolPrepVertex* b) {
  if (int c = ComparePos(a, b)) return c;
  return CompareFrm(a->normal, b->normal);
}

}  // namespace

int CompareVertexPos(const qel_CToolPrepVertex* a, const qel_CToolPrepVertex* b) {
  // An absent record comes before a present one and two absent ones are equal; the three public
  // orderings share this rule.
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  return a == b ? 0 : ComparePos(a, b);
}

int CompareVertexPosNormal(const qel_CToolPrepVertex* a, const qel_CToolPrepVertex* b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  return a == b ? 0 : ComparePosNormal(a, b);
}

int CompareVertexAll(const qel_CToolPrepVertex* a, const qel_CToolPrepVertex* b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  if (a == b) return 0;
  int c = ComparePosNormal(a, b);
  if (c == 0) c = CompareFrm(a->tangentu, b->tangentu);
  if (c == 0) c = CompareFrm(a->tangentv, b->tangentv);
  if (c == 0) c = CompareFrm(a->coloralpha, b->coloralpha);
  if (c != 0) return c;
  const int cnt_a = a->tex_coord_array.GetCnt();
  const int cnt_b = b->tex_coord_array.GetCnt();
  const qel_CToolPrepFrmVec2* ta = a->tex_coord_array.GetPtrRaw();
  const qel_CToolPrepFrmVec2* tb = b->tex_coord_array.GetPtrRaw();
  // Runs to the longer count, with the bounds tested before either array is read. With one set
  // against two and equal first sets, i = 1 reaches cnt_a and gives -1.
  for (int i = 0; i < cnt_a || i < cnt_b; ++i) {
    if (i >= cnt_a) return -1;
    if (i >= cnt_b) return 1;
    c = CompareFrm(ta[i], tb[i]);
    if (c != 0) return c;
  }
  return 0;
}

// Absent input entries are dropped. A worker that yields none leaves an empty slot in the
// selected variant's place when new_kind is empty, and nothing after it otherwise.
qel_CToolPrepModel* RunStage(qel_CUtilMemPool* pool, const qel_CToolPrepModel* model, const qel_CUtilStr& new_kind,
                             const std::function<bool(qel_CToolPrepVariant*)>& select,
                             const std::function<qel_CToolPrepVariant*(qel_CToolPrepVariant*)>& worker) {
  qel_CToolPrepModel* result = CloneModel(pool, model);
  // A null result means a null model, so it has to be tested before model is dereferenced.
  if (!result || !model->model_variant_array) return result;
  for (qel_CToolPrepVariant* variant : *model->model_variant_array) {
    if (!variant) continue;
    if (!select(variant)) {
      // The record itself goes into the new model, so the input and the result share variants that
      // were not selected.
      AppendVariant(pool, result->model_variant_array, variant);
      continue;
    }
    // The worker gets the input model's own record and must return a different one when new_kind
    // is given, since the kind set of what it returns is cleared below.
    qel_CToolPrepVariant* generated = worker(variant);
    // For variants A, B, C with B selected and B2 generated, an empty new_kind gives A, B2, C and
    // any other gives A, B, B2, C.
    if (new_kind.IsEmpty()) {
      AppendVariant(pool, result->model_variant_array, generated);
      continue;
    }
    AppendVariant(pool, result->model_variant_array, variant);
    if (generated) {
      // the generated variant's own kind set, never the shared one of its source
      generated->kind_set = nullptr;
      AddKind(pool, generated, new_kind.GetCoStr());
      AppendVariant(pool, result->model_variant_array, generated);
    }
  }
  return result;
}

// An absent model gives an empty name, so callers need no check of their own.
qel_CUtilStr ModelNameOf(const qel_CToolPrepModel* model) { return model ? qel_CUtilStr(model->name) : qel_CUtilStr(); }
