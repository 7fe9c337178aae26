// Particle generation: every triangle becomes a zero-size quad at its centre.
#include "tool/prep/tool_prep.h"

#include "tool/prep/tool_prep_stage.h"

namespace {

// the single-precision float nearest to 1/3
constexpr float kThird = 0.33333334f;

// Sums the corners before scaling once, so one template serves the two, three and four component
// types: 0, 3 and 6 sum to 9 and give about 3.
template <class T>
T Mean(const T& a, const T& b, const T& c) {
  return T::Mul(T::Add(T::Add(a, b), c), kThird);
}

// the corner coordinates of a particle quad, in vertex order
const qel_CToolPrepVec2 kParticTexCoord[4] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};

}  // namespace

// A null model returns null before anything is reported. RunStage gets two callbacks, the kind
// pattern test and the generator for a variant. The pipeline calls this after GenNormal and
// GenTangent, so the normals averaged here are those that these stages left.
qel_CToolPrepModel* GenPartic(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                              const qel_CToolPrepModel* model) {
  if (!model) return nullptr;
  ReportStageProgress(handler, "tool/prep/tool_prep_partic.generating_partic", "Generating particles from \"[1]\"...",
                      model);
  return RunStage(
      pool, model, cfg->partic_new_kind,
      [&](qel_CToolPrepVariant* v) {
        return IsKindMatching(handler, cfg->partic_gen_kind_pat_info, cfg->partic_gen_kind_pat, v);
      },
      [&](qel_CToolPrepVariant* v) { return GenParticVariant(pool, v); });
}

// A new variant with two faces, four vertices and one family per complete source face;
// source set j of texture coordinates becomes set j + 1 after the quad's corner set.
qel_CToolPrepVariant* GenParticVariant(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant) {
  if (!variant) return nullptr;
  qel_CToolPrepVariant* r = qel_CToolPrepVariant::Create(pool);
  r->kind_set = variant->kind_set;
  r->prec = variant->prec;
  r->key = variant->key;
  // The flags are copied from the source, while the vertices below get a mean normal and
  // coloralpha whatever the flags say.
  r->has_normal = static_cast<bool>(variant->has_normal);
  r->has_coloralpha = static_cast<bool>(variant->has_coloralpha);
  // A source without a face array returns here, before one is created; a source with an empty
  // array gets an empty array instead.
  if (!variant->face_array) return r;

  // texts shared by every particle layer
  const qel_CUtilCoStr empty_text = qel_CUtilMemPoolStr::Alloc(pool, "");
  const qel_CUtilCoStr clamp_text = qel_CUtilMemPoolStr::Alloc(pool, "clamp");
  const qel_CUtilCoStr filter_text = qel_CUtilMemPoolStr::Alloc(pool, "filter");
  const qel_CToolPrepFrmVec2 zero_tex_coord;
  qel_CToolPrepFrmVec2 partic_tex_coord[4];
  for (int q = 0; q < 4; ++q) partic_tex_coord[q] = qel_CToolPrepFrmVec2(kParticTexCoord[q]);

  r->face_array = qel_CUtilMemPoolArray<qel_CToolPrepFace*>::Create(pool);
  // An upper bound, since skipped faces add nothing: 10 source faces with one null reserve 20
  // entries and fill 18.
  r->face_array->Reserve(pool, 2 * variant->face_array->GetCnt());
  for (const qel_CToolPrepFace* face : *variant->face_array) {
    if (!face) continue;
    const qel_CToolPrepVertex* v0 = face->vertex_array.FetchAtRaw(0);
    const qel_CToolPrepVertex* v1 = face->vertex_array.FetchAtRaw(1);
    const qel_CToolPrepVertex* v2 = face->vertex_array.FetchAtRaw(2);
    // Skipping a face shifts the later ones, so the pair made from source face i need not start at
    // index 2 * i.
    if (!v0 || !v1 || !v2) continue;

    const qel_CToolPrepFrmVec3 new_point = Mean(v0->point, v1->point, v2->point);
    const qel_CToolPrepFrmVec3 new_normal = Mean(v0->normal, v1->normal, v2->normal);
    const qel_CToolPrepFrmVec4 new_coloralpha = Mean(v0->coloralpha, v1->coloralpha, v2->coloralpha);
    // The largest count of the three corners decides, so no set is lost: counts 1, 2 and 0 give
    // set_cnt 2, and each quad vertex ends with 3 sets.
    int set_cnt = v0->tex_coord_array.GetCnt();
    if (v1->tex_coord_array.GetCnt() > set_cnt) set_cnt = v1->tex_coord_array.GetCnt();
    if (v2->tex_coord_array.GetCnt() > set_cnt) set_cnt = v2->tex_coord_array.GetCnt();

    qel_CToolPrepVertex* quad[4];
    // The four vertices share one point, normal and coloralpha; set 0 is what tells the corners
    // apart. It must go in before the loop over the source sets, which relies on it to put set j
    // at j + 1.
    for (int q = 0; q < 4; ++q) {
      qel_CToolPrepVertex* v = qel_CToolPrepVertex::Create(pool);
      v->point = new_point;
      v->normal = new_normal;
      v->coloralpha = new_coloralpha;
      v->tex_coord_array.Reserve(pool, set_cnt + 1);
      v->tex_coord_array.InsertBack(pool, partic_tex_coord[q]);
      quad[q] = v;
    }
    for (int j = 0; j < set_cnt; ++j) {
      // A corner without set j contributes zero_tex_coord, and the sum is still scaled by a third
      // rather than by the number of corners that have the set.
      const qel_CToolPrepFrmVec2 new_tex_coord = Mean(v0->tex_coord_array.GetAtDefault(j, zero_tex_coord),
                                                      v1->tex_coord_array.GetAtDefault(j, zero_tex_coord),
                                                      v2->tex_coord_array.GetAtDefault(j, zero_tex_coord));
      for (qel_CToolPrepVertex* v : quad) v->tex_coord_array.InsertBack(pool, new_tex_coord);
    }

    // the particle's own family: its corner layer first, then the source family's layers
    qel_CToolPrepLayer* partic_layer = qel_CToolPrepLayer::Create(pool);
    partic_layer->tex_name = empty_text;
    partic_layer->wrap_x = clamp_text;
    partic_layer->wrap_y = clamp_text;
    partic_layer->wrap_z = clamp_text;
    partic_layer->filter = filter_text;
    qel_CToolPrepFamily* family = qel_CToolPrepFamily::Create(pool);
    // A face without a family still gets a particle family, holding the corner layer alone.
    const qel_CUtilMemPoolArray<qel_CToolPrepLayer*>* src_layers = face->family ? face->family->layer_array : nullptr;
    family->layer_array = qel_CUtilMemPoolArray<qel_CToolPrepLayer*>::Create(pool);
    family->layer_array->Reserve(pool, 1 + qel_CntOf(src_layers));
    // Going first puts this layer at index 0, beside the corner coordinates in set 0, and moves
    // source layer j to j + 1, as its coordinates moved. The source layers are shared by pointer,
    // so a change to one shows in both variants.
    family->layer_array->InsertBack(pool, partic_layer);
    if (src_layers) family->layer_array->InsertBackArray(pool, *src_layers);

    // Splits the quad along the diagonal from corner 0 to corner 2, with both triangles winding
    // the same way. They point to the same vertex records for those two corners and to the same
    // family.
    static constexpr int kQuadFace[2][3] = {{0, 1, 2}, {0, 2, 3}};
    for (const auto& corners : kQuadFace) {
      qel_CToolPrepFace* new_face = qel_CToolPrepFace::Create(pool);
      new_face->family = family;
      for (int k = 0; k < 3; ++k) new_face->vertex_array.RefAtRaw(k) = quad[corners[k]];
      r->face_array->InsertBack(pool, new_face);
    }
  }
  return r;
}
