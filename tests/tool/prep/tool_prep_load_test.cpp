// Tests of the source model reader: structure, fans, variant order, key merging and resampling,
// bones, primitives, skipped keys, both encodings and the format failures.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixtures/fixture_mesh.h"
#include "tool/prep/tool_prep.h"

namespace {

// A float as a text-encoding token that reads back to the same bits.
std::string F(float f) {
  // Any NaN becomes this one token, whatever its sign or payload, so the exact round trip concerns
  // the other values.
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision to_chars writes the shortest text that reads back to the same float, which
  // is what makes the token exact.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, r.ptr);
  // A whole number such as 2 is written as "2" and gets ".0", so that the token stays a float and
  // not an integer. Text with an exponent, such as 1e-30, is left alone.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string Src(const std::string& models) {
  // The argument may be several chunks in a row, which become several models of one entry. The
  // text closes its data entry, so a test can append further top-level entries to it.
  return "format: \"trelvox_model_5\"\ndata: { model_array: " + models + " }\n";
}

// a vertex of one frame at key 0
std::string Vtx(float x, float y = 0, float z = 0) {
  // Keeping the vertex at key 0 means that it adds no further key to a variant that already has
  // that one.
  return "{ frame_array: { key: 0.0 point: " + F(x) + " " + F(y) + " " + F(z) + " } }";
}

// Keeps copies of the messages in the order of arrival, with the kind each was reported under, so
// that a test can check them after the reader has returned or thrown.
class Recorder : public qel_CUtilMsgEvaluator {
 public:
  void Evaluate(int kind, const qel_CUtilMsg& msg) override { reports.push_back({kind, msg}); }
  std::vector<std::pair<int, qel_CUtilMsg>> reports;
};

class LoadTest : public ::testing::Test {
 protected:
  LoadTest() : m_Handler(qel_MakePtr<qel_CUtilMsgHandler>()), m_Recorder(qel_MakePtr<Recorder>()) {
    // Registered before any Load, so the recorder also gets the message that announces the
    // loading. Tests that count reports have to include it.
    m_Handler->RegisterBack(m_Recorder.Get());
  }

  qel_CToolPrepModelArray* Load(const std::string& text, const char* name = "mem/test.src") {
    // The name given here is what the reader's messages show as the source, which is why some
    // tests pass their own.
    qel_CUtilPtr<qel_CUtilMemInStream> stream = qel_MakePtr<qel_CUtilMemInStream>(name, text);
    // The models are built in the fixture's pool and not in one local to this call, so a test can
    // load twice and still use the first result.
    return LoadModels(m_Handler.Get(), m_Pool, stream.Get());
  }
  // the only variant of the only model
  qel_CToolPrepVariant* LoadVariant(const std::string& variant_body, const std::string& model_extra = "") {
    qel_CToolPrepModelArray* models = Load(Src("{ name: \"m\" " + model_extra + " model_variant_array: { " +
                                               variant_body + " } }"));
    // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile
    // in a function that returns a pointer.
    EXPECT_EQ(models->GetCnt(), 1);
    qel_CToolPrepModel* m = models->GetAt(0);
    EXPECT_EQ(qel_CntOf(m->model_variant_array), 1);
    return m->model_variant_array->GetAt(0);
  }

  qel_TestPool m_Pool;
  qel_CUtilPtr<qel_CUtilMsgHandler> m_Handler;
  qel_CUtilPtr<Recorder> m_Recorder;
};

std::vector<float> XsOf(const qel_CToolPrepFrmVec3& v) {
  // One x per frame, so a whole resampled track can be compared in one line.
  std::vector<float> out;
  for (int i = 0; i < v.GetFrmCnt(); ++i) out.push_back(v.GetFrmAt(i).x);
  return out;
}

std::vector<float> KeysOf(const qel_CToolPrepFrmFloat& k) {
  std::vector<float> out;
  for (int i = 0; i < k.GetFrmCnt(); ++i) out.push_back(k.GetFrmAt(i));
  return out;
}

// Everything the reader builds, as text, vertices named by their first use.
std::string Dump(const qel_CToolPrepModelArray* models) {
  std::string s;
  auto v3 = [](const qel_CToolPrepVec3& v) { return "(" + F(v.x) + "," + F(v.y) + "," + F(v.z) + ")"; };
  // The leading "[" or "c" tells an array of frames from a constant. The two would otherwise give
  // the same text for one frame, and a change of representation would go unseen.
  auto frm3 = [&](const qel_CToolPrepFrmVec3& v) {
    std::string t = v.HasFrmArray() ? "[" : "c";
    for (int i = 0; i < v.GetFrmCnt(); ++i) t += v3(v.GetFrmAt(i));
    return t;
  };
  for (qel_CToolPrepModel* m : *models) {
    s += "model " + std::string(m->name.GetChars()) + " " + F(m->range[0]) + " " + F(m->range[1]) + "\n";
    for (int b = 0; b < qel_CntOf(m->bone_array); ++b) {
      const qel_CToolPrepBone* bone = m->bone_array->GetAt(b);
      s += " bone " + std::string(bone->name.GetChars()) + v3(bone->transl) + F(bone->quat.x) + F(bone->quat.y) +
           F(bone->quat.z) + F(bone->quat.w) + "\n";
    }
    for (qel_CToolPrepVariant* v : TestVariantsOf(m)) {
      // Of the flags these three depend on what the source gives. The first structure test expects
      // the other seven to be false after loading.
      s += " variant kinds " + std::string(StrOfKindSet(v->kind_set).GetChars()) + " prec " + F(v->prec) + " chan " +
           std::to_string(v->surf_chan) + " tol " + F(v->seal_tol) + " more " + std::to_string(v->could_more_prim) +
           " flags " + std::to_string(v->has_normal) + std::to_string(v->has_coloralpha) +
           std::to_string(v->has_bones) + " key";
      for (float k : KeysOf(v->key)) s += " " + F(k);
      s += "\n";
      // Numbers stand in for pointers, so dumps of two loads can be compared although their
      // records lie at different addresses. The map starts anew for each variant, and so do the
      // numbers.
      std::map<const qel_CToolPrepVertex*, int> vert_names;
      for (qel_CToolPrepFace* f : TestFacesOf(v)) {
        s += "  face " + std::string(f->family->mtl.GetChars());
        for (int l = 0; l < qel_CntOf(f->family->layer_array); ++l) {
          const qel_CToolPrepLayer* layer = f->family->layer_array->GetAt(l);
          s += " layer " + std::string(layer->tex_name.GetChars()) + "/" + layer->wrap_x.GetChars() + "/" +
               layer->wrap_y.GetChars() + "/" + layer->wrap_z.GetChars() + "/" + layer->filter.GetChars();
        }
        s += " " + F(f->family->frict) + F(f->family->softness) + F(f->family->bounce);
        for (int c = 0; c < 3; ++c) {
          const qel_CToolPrepVertex* vx = f->vertex_array[c];
          // The size is taken before the insertion, so the first vertex gets 0, the next new one 1
          // and so on. For a known vertex emplace changes nothing and returns the number it
          // already has.
          auto [it, fresh] = vert_names.emplace(vx, int(vert_names.size()));
          s += " v" + std::to_string(it->second);
          // A vertex met again is written as its number alone. Shared records thus show in the
          // text: two equal but separate vertices would be written out twice.
          if (!fresh) continue;
          s += "{" + frm3(vx->point) + frm3(vx->normal) + frm3(vx->tangentu) + frm3(vx->tangentv);
          for (int i = 0; i < vx->coloralpha.GetFrmCnt(); ++i) s += F(vx->coloralpha.GetFrmAt(i).w);
          for (const qel_CToolPrepFrmVec2& t : vx->tex_coord_array)
            for (int i = 0; i < t.GetFrmCnt(); ++i) s += " t" + F(t.GetFrmAt(i).x) + F(t.GetFrmAt(i).y);
          if (vx->bone_wgh_map)
            for (auto* n = vx->bone_wgh_map->GetFirstNode(); n; n = n->GetNext())
              s += " b" + std::string(n->GetKey().GetChars()) + F(n->GetValue());
          s += "}";
        }
        s += "\n";
      }
      for (int i = 0; i < qel_CntOf(v->prim_sphere_array); ++i) {
        const auto* p = v->prim_sphere_array->GetAt(i);
        // A primitive may have no family, and the dash keeps that apart from a family whose
        // material name is empty.
        s += "  sphere " + std::string(p->family ? p->family->mtl.GetChars() : "-") + v3(p->center) + F(p->radius) + "\n";
      }
      for (int i = 0; i < qel_CntOf(v->prim_capsule_array); ++i) {
        const auto* p = v->prim_capsule_array->GetAt(i);
        s += "  capsule " + std::string(p->family ? p->family->mtl.GetChars() : "-") + v3(p->start) + v3(p->end) +
             F(p->radius) + "\n";
      }
      for (int i = 0; i < qel_CntOf(v->prim_box_array); ++i) {
        const auto* p = v->prim_box_array->GetAt(i);
        s += "  box " + std::string(p->family ? p->family->mtl.GetChars() : "-") + v3(p->center) + F(p->quat.x) +
             F(p->quat.y) + F(p->quat.z) + F(p->quat.w) + v3(p->locextend) + "\n";
      }
    }
  }
  return s;
}

// ---------------------------------------------------------------------------
// Structure

TEST_F(LoadTest, ReadsTheModelTreeAndReportsLoading) {
  // Covers the entries in one source. It names the kind "visual" twice to show that the set drops
  // repeats, and gives model_array twice within one data entry to show that the models add up.
  qel_CToolPrepModelArray* models = Load(R"(
format: "trelvox_model_5"
data: {
  model_array: {
    name: "crate"
    range: 0.5 2.5
    bone_array: { name: "root" transl: 1.0 2.0 3.0 } { name: "lid" quat: 0.0 1.0 0.0 0.0 }
    model_variant_array: {
      kind_set: "visual" "lod0" "visual"
      prec: 1.5 surf_chan: 2 seal_tol: 0.25 could_more_prim: 7
      vertex_array:
        { frame_array: { key: 0.0 point: 0.0 0.0 0.0 normal: 0.0 0.0 1.0 } }
        { frame_array: { key: 0.0 point: 1.0 0.0 0.0 } }
        { frame_array: { key: 0.0 point: 0.0 1.0 0.0 coloralpha: 1.0 0.5 0.25 0.125 } }
      family_array: { mtl: "wood" frict: 0.5 softness: 0.25 bounce: 0.75
                      layer_array: { tex_name: "crate.png" wrap_x: "clamp" wrap_y: "repeat" wrap_z: "mirror" filter: "linear" }
                                   { tex_name: "detail.png" } }
      face_array: { family_idx: 0 vertex_idx_array: 0 1 2 }
    }
  }
  model_array: { name: "second" }
}
)",
                                         "in/crate.src");
  // Just the announcement: a well-formed source causes no further message.
  ASSERT_EQ(m_Recorder->reports.size(), 1u);
  EXPECT_EQ(m_Recorder->reports[0].first, qel_MSG_INFO);
  const qel_CUtilMsg& msg = m_Recorder->reports[0].second;
  EXPECT_EQ(msg.GetCode(), "tool/prep/tool_prep_load.loading");
  // The text is kept as a template and the name sits apart in info 1. Info 0 is empty here, while
  // the errors tested further down put the source there.
  EXPECT_EQ(msg.GetText(), "Loading \"[1]\"...");
  EXPECT_EQ(msg.GetInfo(0), "");
  EXPECT_EQ(msg.GetInfo(1), "in/crate.src");

  ASSERT_EQ(models->GetCnt(), 2);
  const qel_CToolPrepModel* m = models->GetAt(0);
  EXPECT_STREQ(m->name.GetChars(), "crate");
  EXPECT_TRUE(m->source.IsEmpty());
  EXPECT_EQ(m->range[0], 0.5f);
  EXPECT_EQ(m->range[1], 2.5f);
  ASSERT_EQ(qel_CntOf(m->bone_array), 2);
  const qel_CToolPrepBone* root = m->bone_array->GetAt(0);
  const qel_CToolPrepBone* lid = m->bone_array->GetAt(1);
  EXPECT_STREQ(root->name.GetChars(), "root");
  EXPECT_EQ(root->transl.z, 3.0f);
  EXPECT_EQ(root->quat.w, 1.0f);  // identity when not given
  EXPECT_EQ(lid->quat.y, 1.0f);
  // A given quaternion replaces the identity in all four components, so w drops from its default 1
  // to the 0 that was read.
  EXPECT_EQ(lid->quat.w, 0.0f);

  const qel_CToolPrepVariant* v = m->model_variant_array->GetAt(0);
  EXPECT_EQ(TestKindsOf(v), (std::vector<std::string>{"lod0", "visual"}));
  EXPECT_EQ(v->prec, 1.5f);
  EXPECT_EQ(v->surf_chan, 2);
  EXPECT_EQ(v->seal_tol, 0.25f);
  // The source says 7, so a number other than 1 also counts as true.
  EXPECT_TRUE(v->could_more_prim);
  // One vertex with a normal is enough to set the flag for the variant. The others then read a
  // zero normal, as checked for corner 1 below.
  EXPECT_TRUE(v->has_normal);
  EXPECT_TRUE(v->has_coloralpha);
  EXPECT_FALSE(v->has_bones);
  for (bool f : {bool(v->has_tangentu), bool(v->has_tangentv), bool(v->has_opp), bool(v->has_neigh),
                 bool(v->closed), bool(v->sealed), bool(v->caulked)})
    EXPECT_FALSE(f);
  // Each of the three vertices has its one frame at key 0, and the merge keeps a repeated key
  // once.
  EXPECT_EQ(KeysOf(v->key), std::vector<float>{0});
  EXPECT_EQ(v->prim_sphere_array, nullptr);

  std::vector<qel_CToolPrepFace*> faces = TestFacesOf(v);
  ASSERT_EQ(faces.size(), 1u);
  const qel_CToolPrepFamily* fam = faces[0]->family;
  EXPECT_STREQ(fam->mtl.GetChars(), "wood");
  EXPECT_EQ(fam->frict, 0.5f);
  EXPECT_EQ(fam->softness, 0.25f);
  EXPECT_EQ(fam->bounce, 0.75f);
  ASSERT_EQ(qel_CntOf(fam->layer_array), 2);
  const qel_CToolPrepLayer* layer = fam->layer_array->GetAt(0);
  EXPECT_STREQ(layer->tex_name.GetChars(), "crate.png");
  EXPECT_STREQ(layer->wrap_x.GetChars(), "clamp");
  EXPECT_STREQ(layer->wrap_y.GetChars(), "repeat");
  EXPECT_STREQ(layer->wrap_z.GetChars(), "mirror");
  EXPECT_STREQ(layer->filter.GetChars(), "linear");
  EXPECT_STREQ(fam->layer_array->GetAt(1)->tex_name.GetChars(), "detail.png");
  EXPECT_TRUE(faces[0]->label.IsEmpty());

  const qel_CToolPrepVertex* c0 = faces[0]->vertex_array[0];
  const qel_CToolPrepVertex* c2 = faces[0]->vertex_array[2];
  // With a single key in the variant the attributes are stored as constants, not as arrays of one
  // frame.
  EXPECT_FALSE(c0->point.HasFrmArray());
  EXPECT_EQ(c0->normal.GetFrmAt(0).z, 1.0f);
  EXPECT_EQ(c2->point.GetFrmAt(0).y, 1.0f);
  EXPECT_EQ(c2->coloralpha.GetFrmAt(0).w, 0.125f);
  EXPECT_EQ(faces[0]->vertex_array[1]->normal.GetFrmAt(0).z, 0.0f);

  EXPECT_STREQ(models->GetAt(1)->name.GetChars(), "second");
  // A model without variants has no array at all, so code that walks the models has to allow for
  // null here.
  EXPECT_EQ(models->GetAt(1)->model_variant_array, nullptr);
}

TEST_F(LoadTest, EmptyModelListAndLaterDataReplacingEarlier) {
  // An empty data entry is enough for a valid and empty list. Leaving the entry out is an error,
  // as the format cases show.
  qel_CToolPrepModelArray* empty = Load("format: \"trelvox_model_5\" data: { }");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetCnt(), 0);

  qel_CToolPrepModelArray* models =
      Load("format: \"trelvox_model_5\" data: { model_array: { name: \"a\" } } data: { model_array: { name: \"b\" } }");
  // Two data entries do not add up: the second starts a new list and "a" is gone. This differs
  // from two model_array entries inside one data, which both stay.
  ASSERT_EQ(models->GetCnt(), 1);
  EXPECT_STREQ(models->GetAt(0)->name.GetChars(), "b");
}

TEST_F(LoadTest, VariantWithoutFacesKeepsItsKeys) {
  qel_CToolPrepVariant* v = LoadVariant("vertex_array: { frame_array: { key: 3.0 } } { frame_array: { key: 1.0 } }");
  EXPECT_EQ(v->face_array, nullptr);
  // The keys come from the vertices themselves, whether or not a face uses them, and they are put
  // in ascending order.
  EXPECT_EQ(KeysOf(v->key), (std::vector<float>{1, 3}));
  // A variant that names no kinds still gets a set, an empty one. That is unlike a variant fresh
  // from Create, whose set is absent.
  ASSERT_NE(v->kind_set, nullptr);
  EXPECT_TRUE(v->kind_set->IsEmpty());
}

// ---------------------------------------------------------------------------
// Fans

class FanTest : public LoadTest, public ::testing::WithParamInterface<bool> {};

// A fan keeps the first corner and pairs it with each following edge: corners 0 1 2 3 give (0, 1,
// 2) and (0, 2, 3). A polygon of n corners thus gives n - 2 triangles, and none below three.
TEST_P(FanTest, PolygonsBecomeFansSharingVertexRecords) {
  // Of the seven polygons three give triangles: the quad two, the pentagon three and the last one.
  // The last spreads its corners over two entries, which are joined to 4 3 2. The others have too
  // few corners or a family index that is missing, too large or negative.
  const std::string faces =
      "face_array: { family_idx: 0 vertex_idx_array: 0 1 2 3 }"
      " { family_idx: 0 vertex_idx_array: 0 1 2 3 4 }"
      " { family_idx: 0 vertex_idx_array: 0 1 }"
      " { vertex_idx_array: 0 1 2 }"
      " { family_idx: 1 vertex_idx_array: 0 1 2 }"
      " { family_idx: -1 vertex_idx_array: 0 1 2 }"
      " { family_idx: 0 vertex_idx_array: 4 3 vertex_idx_array: 2 } ";
  // The x of each vertex equals its index, so a corner's x tells which source vertex it came from.
  // There is one family, which makes index 1 the first one out of range.
  const std::string rest = "family_array: { mtl: \"a\" } vertex_array: " + Vtx(0) + Vtx(1) + Vtx(2) + Vtx(3) + Vtx(4) + " ";
  // the order of the entries in the variant does not matter
  qel_CToolPrepVariant* v = LoadVariant(GetParam() ? faces + rest : rest + faces);
  std::vector<std::vector<float>> got;
  std::map<float, const qel_CToolPrepVertex*> by_x;
  // The starting values are the extremes of the type, so the first face or vertex seen always
  // replaces them.
  uint64_t last_vertex_serial = 0, first_face_serial = UINT64_MAX, prev_face_serial = 0;
  for (qel_CToolPrepFace* f : TestFacesOf(v)) {
    std::vector<float> tri;
    for (int c = 0; c < 3; ++c) {
      const qel_CToolPrepVertex* vx = f->vertex_array[c];
      const float x = vx->point.GetFrmAt(0).x;
      tri.push_back(x);
      // Keeps the first record seen for an x. A later corner with the same x has to be that same
      // record, because faces that meet in a source vertex share it.
      auto [it, fresh] = by_x.emplace(x, vx);
      EXPECT_EQ(it->second, vx) << "one record per source vertex";
      last_vertex_serial = std::max(last_vertex_serial, vx->serial);
    }
    // Serials rise along the face list, so they can stand in for the order of the faces in the
    // source.
    EXPECT_GT(f->serial, prev_face_serial);
    prev_face_serial = f->serial;
    first_face_serial = std::min(first_face_serial, f->serial);
    got.push_back(tri);
  }
  EXPECT_EQ(got, (std::vector<std::vector<float>>{{0, 1, 2}, {0, 2, 3}, {0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {4, 3, 2}}));
  // vertices take their serials in source order, before the faces
  for (float x = 1; x < 5; ++x) EXPECT_GT(by_x[x]->serial, by_x[x - 1]->serial);
  // The highest vertex serial lies below the lowest face serial: the vertices of the variant are
  // made before its first face.
  EXPECT_LT(last_vertex_serial, first_face_serial);
}

// True puts the faces ahead of the families and vertices they refer to. The indices can therefore
// be resolved only once the whole variant has been read.
INSTANTIATE_TEST_SUITE_P(EntryOrder, FanTest, ::testing::Bool());

TEST_F(LoadTest, FaceIndexOutsideTheVerticesThrowsTheArrayRangeError) {
  // With three vertices the valid indices are 0 to 2. The cases are one past the end, a negative
  // one, and one that turns up only in the second triangle of its fan, where 0 1 2 has already
  // passed.
  for (const char* idx : {"0 1 3", "-1 0 1", "0 1 2 7"}) {
    SCOPED_TRACE(idx);
    try {
      LoadVariant("family_array: { } vertex_array: " + Vtx(0) + Vtx(1) + Vtx(2) +
                  " face_array: { family_idx: 0 vertex_idx_array: " + idx + " }");
      // Reached only if the load returns normally. Without it a reader that accepts the index
      // would skip the checks in the handler and pass.
      ADD_FAILURE() << "no throw";
    } catch (const qel_CUtilMsg& e) {
      // The code is that of the array's own range check. The reader lets that error through and
      // adds to it the place in the source, in info 0.
      EXPECT_EQ(e.GetCode(), "util/mempool/util_mempool_array.idx_out_of_range");
      EXPECT_EQ(e.GetInfo(2), "GetAt");
      EXPECT_EQ(e.GetInfo(3), "3");
      std::string s = idx;
      EXPECT_EQ(e.GetInfo(4), s == "0 1 3" ? "3" : s == "-1 0 1" ? "-1" : "7");
      EXPECT_EQ(e.GetInfo(0), "mem/test.src: model 0 \"m\", variant 0, face 0");
    }
  }
  // a face that yields no triangle never looks at its indices
  qel_CToolPrepVariant* v = LoadVariant("family_array: { } vertex_array: " + Vtx(0) +
                                        " face_array: { vertex_idx_array: 5 6 7 } { family_idx: 0 vertex_idx_array: 9 9 }");
  // Neither polygon yields a triangle, one for want of a family and one for having two corners.
  // The array is then never created, and the indices 5 to 9 cause no error although there is one
  // vertex.
  EXPECT_EQ(v->face_array, nullptr);
}

// The range error's context names the source and the file positions of the model, the
// variant and the polygon, whatever order the variants take after reading; the text stays.
TEST_F(LoadTest, FaceIndexRangeErrorNamesWhereItHappened) {
  // Its higher prec would put this variant behind the bad one once they are sorted. The message
  // has to count by position in the file, so the bad one is still variant 1.
  const std::string ok_variant = "{ prec: 5.0 family_array: { } vertex_array: " + Vtx(0) + Vtx(1) + Vtx(2) +
                                 " face_array: { family_idx: 0 vertex_idx_array: 0 1 2 } }";
  // The third polygon fails in its second triangle, which is the fourth triangle of the variant.
  // The error says face 2, so it counts polygons of the source and not triangles.
  const std::string bad_variant = "{ prec: 1.0 family_array: { } vertex_array: " + Vtx(0) + Vtx(1) + Vtx(2) +
                                  " face_array: { family_idx: 0 vertex_idx_array: 0 1 2 }"
                                  " { family_idx: 0 vertex_idx_array: 2 1 0 }"
                                  " { family_idx: 0 vertex_idx_array: 0 1 2 3 } }";
  try {
    // The name holds an escape sequence, to show that the message writes it in escaped form and
    // does not put a raw tab into the context.
    Load(Src("{ name: \"first\" } { name: \"tab\\there\" model_variant_array: " + ok_variant + " " + bad_variant +
             " }"),
         "in/src.txt");
    ADD_FAILURE() << "no throw";
  } catch (const qel_CUtilMsg& e) {
    EXPECT_EQ(e.GetCode(), "util/mempool/util_mempool_array.idx_out_of_range");
    EXPECT_EQ(e.GetInfo(0), "in/src.txt: model 1 \"tab\\there\", variant 1, face 2");
    EXPECT_EQ(e.GetSubstText(),
              "Array of element type \"?\". Function \"GetAt\". Containing 3 elements. Index 3 is out of range.");
  }
  // nothing is reported before the throw: the driver reports it once
  EXPECT_EQ(m_Recorder->reports.size(), 1u);
  // a later data entry replaces the models of an earlier one and counts its own from 0
  try {
    Load(Src("{ name: \"x\" } { name: \"y\" }") + "data: { model_array: { name: \"z\" model_variant_array: " +
         bad_variant + " } }");
    ADD_FAILURE() << "no throw";
  } catch (const qel_CUtilMsg& e) {
    EXPECT_EQ(e.GetInfo(0), "mem/test.src: model 0 \"z\", variant 0, face 2");
  }
}

// ---------------------------------------------------------------------------
// Variant order

TEST_F(LoadTest, VariantsAscendByPrecEqualOnesInFileOrder) {
  // The order is d, e, b, a, c, for prec -1, none, 1, 2 and 2. The variant without a prec falls
  // between -1 and 1, and a stays ahead of c because the sort is stable. It runs over both entries
  // together, not over each by itself.
  qel_CToolPrepModelArray* models = Load(Src(
      "{ model_variant_array: { kind_set: \"a\" prec: 2.0 } { kind_set: \"b\" prec: 1.0 } { kind_set: \"c\" prec: 2.0 }"
      " model_variant_array: { kind_set: \"d\" prec: -1.0 } { kind_set: \"e\" } }"));
  std::vector<std::string> order;
  for (qel_CToolPrepVariant* v : TestVariantsOf(models->GetAt(0))) order.push_back(TestKindsOf(v).at(0));
  EXPECT_EQ(order, (std::vector<std::string>{"d", "e", "b", "a", "c"}));
}

// ---------------------------------------------------------------------------
// Keys and resampling

TEST_F(LoadTest, VerticesAreResampledOntoTheMergedKeys) {
  qel_CToolPrepVariant* v = LoadVariant(R"(
    family_array: { }
    vertex_array:
      { frame_array: { key: 0.0 point: 0.0 0.0 0.0 normal: 0.0 0.0 1.0 coloralpha: 0.0 0.0 0.0 0.0 tex_coord_array: 0.0 0.0 }
                     { key: 1.0 point: 2.0 4.0 6.0 normal: 0.0 1.0 0.0 coloralpha: 1.0 1.0 1.0 1.0 tex_coord_array: 1.0 2.0 } }
      { frame_array: { key: 0.0 point: 10.0 0.0 0.0 } { key: 0.5 point: 11.0 0.0 0.0 } { key: 1.0 point: 12.0 0.0 0.0 } }
      { frame_array: { key: 0.0 } { key: 0.5 tex_coord_array: 3.0 3.0 } { key: 1.0 tex_coord_array: 4.0 4.0 } }
    face_array: { family_idx: 0 vertex_idx_array: 0 1 2 }
  )");
  // The union of the keys of the three vertices. The first vertex has no frame at 0.5 and gets one
  // by blending, while the other two already have the three keys.
  EXPECT_EQ(KeysOf(v->key), (std::vector<float>{0, 0.5f, 1}));
  const qel_CToolPrepFace* f = TestFacesOf(v).at(0);
  const qel_CToolPrepVertex* a = f->vertex_array[0];
  const qel_CToolPrepVertex* b = f->vertex_array[1];
  const qel_CToolPrepVertex* c = f->vertex_array[2];

  ASSERT_EQ(a->point.GetFrmCnt(), 3);
  const qel_CToolPrepVec3 mid = a->point.GetFrmAt(1);
  // Key 0.5 lies halfway between the frames at 0 and 1, so each component is the mean: 0 and 2
  // give 1, 0 and 4 give 2, 0 and 6 give 3.
  EXPECT_EQ(mid.x, 1.0f);
  EXPECT_EQ(mid.y, 2.0f);
  EXPECT_EQ(mid.z, 3.0f);
  EXPECT_EQ(a->normal.GetFrmAt(1).y, 0.5f);  // not renormalised
  EXPECT_EQ(a->normal.GetFrmAt(1).z, 0.5f);
  EXPECT_EQ(a->coloralpha.GetFrmAt(1).w, 0.5f);
  ASSERT_EQ(a->tex_coord_array.GetCnt(), 1);
  EXPECT_EQ(a->tex_coord_array.GetAt(0).GetFrmCnt(), 3);
  EXPECT_EQ(a->tex_coord_array.GetAt(0).GetFrmAt(1).y, 1.0f);
  EXPECT_EQ(XsOf(a->point), (std::vector<float>{0, 1, 2}));
  // The source has no entry for tangents, so there is nothing to resample and they stay constants
  // even in a variant with several keys.
  EXPECT_FALSE(a->tangentu.HasFrmArray());
  EXPECT_FALSE(a->tangentv.HasFrmArray());

  EXPECT_EQ(XsOf(b->point), (std::vector<float>{10, 11, 12}));
  // None of this vertex's frames gave a normal, yet it has one for each key, so any normal can be
  // read with the variant's key index.
  EXPECT_EQ(b->normal.GetFrmCnt(), 3);
  // keys equal to the variant's: values taken as they are, a set given in the last two of
  // the three frames reading (0, 0) in the first
  ASSERT_EQ(c->tex_coord_array.GetCnt(), 1);
  const qel_CToolPrepFrmVec2& set = c->tex_coord_array.GetAt(0);
  ASSERT_EQ(set.GetFrmCnt(), 3);
  EXPECT_EQ(set.GetFrmAt(0).x, 0.0f);
  EXPECT_EQ(set.GetFrmAt(1).x, 3.0f);
  EXPECT_EQ(set.GetFrmAt(2).x, 4.0f);
}

// Frames that give different numbers of texture-coordinate sets: every value stays in the
// frame that gave it, and a set a frame did not give reads (0, 0) in that frame, before and
// after resampling onto keys of other vertices.
TEST_F(LoadTest, TexSetsMissingInSomeFramesReadZeroThere) {
  struct Case {
    const char* name;
    const char* frames;                              // keys 0, 1, 2
    std::vector<std::vector<qel_CToolPrepVec2>> set;  // per set, its value at the keys 0, 0.5, 1, 2
  };
  // In the first case the second set is given at key 1 alone, as (0.5, 0.6). At 0.5 it is blended
  // with the zero of key 0 to (0.25, 0.3), and at key 2 it is zero again. The zeros thus take part
  // in blending like given values.
  const Case aCase[] = {
      {"second set only in the middle frame",
       "{ key: 0.0 tex_coord_array: 0.1 0.2 } { key: 1.0 tex_coord_array: 0.3 0.4 0.5 0.6 }"
       " { key: 2.0 tex_coord_array: 0.7 0.8 }",
       {{{0.1f, 0.2f}, {0.2f, 0.3f}, {0.3f, 0.4f}, {0.7f, 0.8f}}, {{0, 0}, {0.25f, 0.3f}, {0.5f, 0.6f}, {0, 0}}}},
      {"sets only in the first frame",
       "{ key: 0.0 tex_coord_array: 2.0 4.0 6.0 8.0 } { key: 1.0 } { key: 2.0 }",
       {{{2, 4}, {1, 2}, {0, 0}, {0, 0}}, {{6, 8}, {3, 4}, {0, 0}, {0, 0}}}},
      {"a set in the first and the last frame",
       "{ key: 0.0 tex_coord_array: 1.0 1.0 } { key: 1.0 } { key: 2.0 tex_coord_array: 3.0 5.0 }",
       {{{1, 1}, {0.5f, 0.5f}, {0, 0}, {3, 5}}}},
  };
  for (const Case& k : aCase) {
    SCOPED_TRACE(k.name);
    for (bool resampled : {false, true}) {
      SCOPED_TRACE(resampled ? "resampled onto 0 0.5 1 2" : "on its own keys");
      // The second vertex brings in key 0.5, which the vertex under test lacks. In the other run
      // it has key 0 alone and adds nothing, so the frames stay as they were read.
      const std::string other = resampled ? "{ frame_array: { key: 0.5 } { key: 1.0 } }" : Vtx(1);
      qel_CToolPrepVariant* v = LoadVariant("family_array: { } vertex_array: { frame_array: " +
                                            std::string(k.frames) + " } " + other + Vtx(2) +
                                            " face_array: { family_idx: 0 vertex_idx_array: 0 1 2 }");
      const std::vector<float> keys = resampled ? std::vector<float>{0, 0.5f, 1, 2} : std::vector<float>{0, 1, 2};
      // Fatal on failure, because the loops below index the frames by the number of keys.
      ASSERT_EQ(KeysOf(v->key), keys);
      const qel_CToolPrepVertex* vx = TestFacesOf(v).at(0)->vertex_array[0];
      ASSERT_EQ(vx->tex_coord_array.GetCnt(), static_cast<int>(k.set.size()));
      for (size_t s = 0; s < k.set.size(); ++s) {
        SCOPED_TRACE(s);
        const qel_CToolPrepFrmVec2& set = vx->tex_coord_array.GetAt(static_cast<int>(s));
        ASSERT_EQ(set.GetFrmCnt(), static_cast<int>(keys.size()));
        // Two counters are needed: at walks the expected values for the four keys, while i walks
        // the frames that are there and stands still when the value for key 0.5 is skipped.
        for (size_t i = 0, at = 0; at < k.set[s].size(); ++at) {
          if (!resampled && at == 1) continue;  // key 0.5 is not one of the vertex's own
          // Compared with a tolerance, because blending values such as 0.1 and 0.3 rounds.
          EXPECT_FLOAT_EQ(set.GetFrmAt(static_cast<int>(i)).x, k.set[s][at].x) << "frame " << i;
          EXPECT_FLOAT_EQ(set.GetFrmAt(static_cast<int>(i)).y, k.set[s][at].y) << "frame " << i;
          ++i;
        }
      }
    }
  }
}

// The (0, 0) frames of sets that frames leave out count towards what the file may make: a
// small file with many sets in one frame and many frames without them is thrown at once.
TEST_F(LoadTest, SetsMissingInManyFramesAreBoundedByTheFileSize) {
  // The first frame gives 20000 sets and the 19999 that follow give none. A set needs a value in
  // each frame of the vertex, so the zeros to fill in grow with the product of the two numbers
  // while the text grows with their sum.
  std::string frames = "{ key: 0.0 tex_coord_array:";
  for (int i = 0; i < 20000; ++i) frames += " 1 2";
  frames += " }";
  for (int i = 1; i < 20000; ++i) frames += "{key:" + std::to_string(i) + "}";
  try {
    LoadVariant("family_array: { } vertex_array: { frame_array: " + frames + " }");
    ADD_FAILURE() << "no throw";
  } catch (const qel_CUtilMsg& e) {
    EXPECT_EQ(e.GetCode(), "tool/prepare/tool_prep_load.too_many_frames");
    EXPECT_EQ(e.GetInfo(0), "mem/test.src");
    EXPECT_EQ(e.GetInfo(1), "20000");
    EXPECT_EQ(e.GetInfo(2), "20000");
    // Eight for each of the 400,000,000 pairs of set and frame, less the 20,000 that the first
    // frame fills: 3,199,840,000. That is beyond a 32-bit int, hence the 64-bit arithmetic.
    EXPECT_EQ(e.GetInfo(3), std::to_string(uint64_t(8) * (20000ull * 20000ull - 20000ull)));
  }
}

TEST_F(LoadTest, EndFramesRepeatOutsideAVertexsKeys) {
  qel_CToolPrepVariant* v = LoadVariant(R"(
    family_array: { }
    vertex_array:
      { frame_array: { key: 0.0 point: 0.0 0.0 0.0 } { key: 1.0 point: 1.0 0.0 0.0 } }
      { frame_array: { key: 0.25 point: 5.0 0.0 0.0 } { key: 0.5 point: 6.0 0.0 0.0 } }
      { frame_array: { key: 0.5 point: 7.0 0.0 0.0 tex_coord_array: 1.0 2.0 } }
      { }
    face_array: { family_idx: 0 vertex_idx_array: 0 1 2 3 }
  )");
  // The key 1 comes from the first vertex, 0.25 and 0.5 from the next two. The vertex without
  // frames counts as having key 0, which is there already.
  EXPECT_EQ(KeysOf(v->key), (std::vector<float>{0, 0.25f, 0.5f, 1}));
  std::vector<qel_CToolPrepFace*> faces = TestFacesOf(v);
  // The four corners form a fan of two triangles, so source vertex 3 is the last corner of the
  // second one.
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(XsOf(faces[0]->vertex_array[0]->point), (std::vector<float>{0, 0.25f, 0.5f, 1}));
  // The vertex has frames at 0.25 and 0.5. Before its first key it holds 5 and after its last it
  // holds 6; nothing is extrapolated.
  EXPECT_EQ(XsOf(faces[0]->vertex_array[1]->point), (std::vector<float>{5, 5, 6, 6}));
  // one frame repeated on every key, texture coordinates too
  const qel_CToolPrepVertex* single = faces[0]->vertex_array[2];
  EXPECT_EQ(XsOf(single->point), (std::vector<float>{7, 7, 7, 7}));
  EXPECT_EQ(single->normal.GetFrmCnt(), 4);
  EXPECT_EQ(single->coloralpha.GetFrmCnt(), 4);
  ASSERT_EQ(single->tex_coord_array.GetCnt(), 1);
  EXPECT_EQ(single->tex_coord_array.GetAt(0).GetFrmCnt(), 4);
  EXPECT_EQ(single->tex_coord_array.GetAt(0).GetFrmAt(3).y, 2.0f);
  // no frames: the key 0 and zero values
  const qel_CToolPrepVertex* none = faces[1]->vertex_array[2];
  EXPECT_EQ(XsOf(none->point), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(none->tex_coord_array.GetCnt(), 0);
}

TEST_F(LoadTest, BlendAcrossANanKeyUsesTheZeroFactor) {
  // the search for key 1 and key 2 stops at the NaN frame: frame 0 blended towards it by 0
  qel_CToolPrepVariant* v = LoadVariant(R"(
    family_array: { }
    vertex_array:
      { frame_array: { key: 0.0 point: 1.0 0.0 0.0 } { key: nan point: 5.0 inf 0.0 } { key: 2.0 point: 9.0 0.0 0.0 } }
      { frame_array: { key: 0.0 } { key: 1.0 } { key: 2.0 } }
      { }
    face_array: { family_idx: 0 vertex_idx_array: 0 1 2 }
  )");
  // The NaN key is left out of the merged keys. It still sits between the vertex's frames and so
  // affects how that vertex is sampled.
  EXPECT_EQ(KeysOf(v->key), (std::vector<float>{0, 1, 2}));
  const qel_CToolPrepVertex* a = TestFacesOf(v).at(0)->vertex_array[0];
  // Each value is 1 + (5 - 1) * 0 = 1. The 9 at key 2 is not reached, although that frame matches
  // the key exactly, because the search stops at the NaN before it.
  EXPECT_EQ(XsOf(a->point), (std::vector<float>{1, 1, 1}));
  // The first key equals frame 0, whose value is taken without blending, so the infinity in the
  // next frame doesn't spoil it.
  EXPECT_EQ(a->point.GetFrmAt(0).y, 0.0f);
  EXPECT_TRUE(std::isnan(a->point.GetFrmAt(1).y));  // 0 + (inf - 0) * 0
}

TEST_F(LoadTest, OneKeyGivesConstants) {
  qel_CToolPrepVariant* v = LoadVariant(R"(
    family_array: { }
    vertex_array:
      { frame_array: { key: 2.0 point: 1.0 0.0 0.0 normal: 0.0 0.0 1.0 tex_coord_array: 0.5 0.5 } }
      { frame_array: { key: 2.0 point: 2.0 0.0 0.0 } { key: 2.0 point: 3.0 0.0 0.0 tex_coord_array: 0.0 1.0 } }
      { frame_array: { key: 2.0 point: 4.0 0.0 0.0 } }
    face_array: { family_idx: 0 vertex_idx_array: 0 1 2 }
  )");
  // The key 2 occurs four times in the source, twice within one vertex, and is kept once.
  ASSERT_EQ(v->key.GetFrmCnt(), 1);
  EXPECT_EQ(v->key.GetFrmAt(0), 2.0f);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    const qel_CToolPrepVertex* vx = TestFacesOf(v).at(0)->vertex_array[c];
    EXPECT_FALSE(vx->point.HasFrmArray());
    EXPECT_FALSE(vx->normal.HasFrmArray());
    EXPECT_FALSE(vx->coloralpha.HasFrmArray());
    for (const qel_CToolPrepFrmVec2& t : vx->tex_coord_array) EXPECT_FALSE(t.HasFrmArray());
  }
  const qel_CToolPrepVertex* two_frames = TestFacesOf(v).at(0)->vertex_array[1];
  // Two frames share the key, and the first of them supplies the value: 2 and not 3.
  EXPECT_EQ(two_frames->point.GetFrmAt(0).x, 2.0f);  // frame 0 of the source
  // The set exists although only the second frame gives it, as the number of sets is taken over
  // all frames of the vertex.
  ASSERT_EQ(two_frames->tex_coord_array.GetCnt(), 1);
  // frame 0 of the source gave no set: (0, 0), not the value of frame 1
  EXPECT_EQ(two_frames->tex_coord_array.GetAt(0).GetFrmAt(0).y, 0.0f);
}

TEST_F(LoadTest, TexCoordPairsSkipAnOddFloat) {
  qel_CToolPrepVariant* v = LoadVariant(
      "family_array: { } vertex_array: { frame_array: { key: 0.0 tex_coord_array: 0.1 0.2 0.3 0.4 0.5 } }"
      + Vtx(1) + Vtx(2) + " face_array: { family_idx: 0 vertex_idx_array: 0 1 2 }");
  const qel_CToolPrepVertex* vx = TestFacesOf(v).at(0)->vertex_array[0];
  // Five floats make two pairs, and the fifth has no partner and is dropped. It must neither start
  // a third set nor shift the values of the first two.
  ASSERT_EQ(vx->tex_coord_array.GetCnt(), 2);
  EXPECT_EQ(vx->tex_coord_array.GetAt(0).GetFrmAt(0).x, 0.1f);
  EXPECT_EQ(vx->tex_coord_array.GetAt(0).GetFrmAt(0).y, 0.2f);
  EXPECT_EQ(vx->tex_coord_array.GetAt(1).GetFrmAt(0).x, 0.3f);
  EXPECT_EQ(vx->tex_coord_array.GetAt(1).GetFrmAt(0).y, 0.4f);
}

// The key merge as a repeated search for the least key above the previous one.
std::vector<float> ReferenceKeys(const std::vector<std::vector<float>>& vertex_keys) {
  std::vector<float> out;
  // The search starts at the lowest finite float and asks for keys strictly above it. That value
  // itself and negative infinity are thus never found.
  float prev = -3.4028235e38f;
  for (;;) {
    // The largest finite float serves as "nothing found". Keys have to be strictly below it, so it
    // and positive infinity are left out too. A NaN fails both comparisons and is never taken.
    float next = 3.4028235e38f;
    for (const std::vector<float>& keys : vertex_keys) {
      // A vertex without frames counts as having one at key 0, just as in the reader.
      const std::vector<float> frames = keys.empty() ? std::vector<float>{0} : keys;
      for (float k : frames)
        if (k > prev && k < next) next = k;
    }
    if (next == 3.4028235e38f) break;
    out.push_back(next);
    // The next round looks only above this key, which drops repeats. The keys 3 1 and 1 of two
    // vertices, for example, give 1 in the first round and 3 in the second, and the third ends the
    // loop.
    prev = next;
  }
  return out;
}

TEST_F(LoadTest, KeyMergeMatchesTheRepeatedLeastKeySearch) {
  const float inf = std::numeric_limits<float>::infinity();
  // Chosen for the borders of the merge: both zeros, the extreme finite floats with their inner
  // neighbours, the infinities and NaN. Drawing from so few values also makes repeated keys
  // frequent.
  const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 3.0f, 1e-30f, -1e30f, 3.4028235e38f, -3.4028235e38f,
                          std::nextafter(3.4028235e38f, 0.0f), std::nextafter(-3.4028235e38f, 0.0f), inf, -inf,
                          std::numeric_limits<float>::quiet_NaN()};
  // A fixed seed makes the trials the same on each run, so a failing trial number can be looked up
  // again.
  std::mt19937 rng(12345);
  std::vector<std::vector<std::vector<float>>> trials;
  std::string variants;
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<std::vector<float>> vertex_keys(1 + rng() % 6);
    variants += "{ vertex_array:";
    for (std::vector<float>& keys : vertex_keys) {
      // Between 0 and 4 frames. With none the frame entry is left out altogether, which covers the
      // rule for a vertex without keys.
      keys.resize(rng() % 5);
      variants += " {";
      if (!keys.empty()) variants += " frame_array:";
      for (float& k : keys) {
        k = values[rng() % std::size(values)];
        variants += " { key: " + F(k) + " }";
      }
      variants += " }";
    }
    variants += " }\n";
    trials.push_back(vertex_keys);
  }
  qel_CToolPrepModelArray* models = Load(Src("{ model_variant_array: " + variants + " }"));
  // The variants give no prec, so they compare as equal and the stable sort leaves them in file
  // order. That is what lets result t be held against trial t.
  std::vector<qel_CToolPrepVariant*> got = TestVariantsOf(models->GetAt(0));
  ASSERT_EQ(got.size(), trials.size());
  for (size_t t = 0; t < trials.size(); ++t) {
    SCOPED_TRACE(t);
    const std::vector<float> expected = ReferenceKeys(trials[t]);
    const qel_CToolPrepFrmFloat& key = got[t]->key;
    // Happens when a trial drew nothing but keys that the merge leaves out, such as NaN and the
    // infinities. The reader then falls back to a constant key of 0.
    if (expected.empty()) {
      EXPECT_FALSE(key.HasFrmArray());
      EXPECT_EQ(key.GetFrmAt(0), 0.0f);
      continue;
    }
    // A single merged key is still held in an array. Only the fallback above is a constant, so the
    // two can be told apart.
    ASSERT_TRUE(key.HasFrmArray());
    ASSERT_EQ(key.GetFrmCnt(), int(expected.size()));
    for (int i = 0; i < key.GetFrmCnt(); ++i) {
      const float k = key.GetFrmAt(i);
      // Compared by bytes, because == takes 0.0 and -0.0 as equal. When both occur, the one met
      // first in the source has to be kept, and this checks its sign.
      EXPECT_EQ(std::memcmp(&k, &expected[size_t(i)], sizeof k), 0) << i << ": " << F(k) << " vs " << F(expected[size_t(i)]);
    }
  }
}

// ---------------------------------------------------------------------------
// Bones

TEST_F(LoadTest, BoneWeightsByNameOfTheBonesReadBeforeTheVariant) {
  const std::string variant =
      "family_array: { } face_array: { family_idx: 0 vertex_idx_array: 0 1 2 } vertex_array:"
      // valid pairs; index 9 outside the bones; weight 0 and a missing weight dropped
      " { bone_idx_array: 1 0 9 2 3 bone_wgh_array: 0.25 0.5 1.0 0.0 }"
      // a later pair of one index replaces the earlier; of two bones named alike the higher index wins
      " { bone_idx_array: 0 0 1 4 bone_wgh_array: 0.1 0.2 0.3 0.4 }"
      // bone 5 has no name; a negative index is dropped
      " { bone_idx_array: 5 -1 bone_wgh_array: 1.0 1.0 }";
  // The names repeat on purpose: indices 2 and 3 are both "leg", 1 and 4 are both "arm", and index
  // 5 has no name. Weights are stored by name, so two indices can meet in one entry.
  const std::string bones =
      "bone_array: { name: \"root\" } { name: \"arm\" } { name: \"leg\" } { name: \"leg\" } { name: \"arm\" } { }";
  auto weights = [](const qel_CToolPrepVertex* vx) {
    std::vector<std::pair<std::string, float>> out;
    if (vx->bone_wgh_map)
      for (auto* n = vx->bone_wgh_map->GetFirstNode(); n; n = n->GetNext()) out.push_back({n->GetKey().GetChars(), n->GetValue()});
    return out;
  };

  qel_CToolPrepModelArray* models = Load(Src("{ " + bones + " model_variant_array: { " + variant + " } }"));
  const qel_CToolPrepVariant* v = models->GetAt(0)->model_variant_array->GetAt(0);
  EXPECT_TRUE(v->has_bones);
  const qel_CToolPrepFace* f = TestFacesOf(v).at(0);
  using W = std::vector<std::pair<std::string, float>>;
  // Of five indices two survive: 9 has no bone, 2 has weight 0 and 3 has no weight left to pair
  // with. The map is ordered by name, which puts arm before root.
  EXPECT_EQ(weights(f->vertex_array[0]), (W{{"arm", 0.25f}, {"root", 0.5f}}));
  // Index 0 comes twice and its later weight 0.2 wins over 0.1. Indices 1 and 4 are both "arm",
  // and the weight 0.4 of the higher index replaces 0.3.
  EXPECT_EQ(weights(f->vertex_array[1]), (W{{"arm", 0.4f}, {"root", 0.2f}}));
  // When no pair survives there is no map at all, so code that reads weights has to test the
  // pointer first.
  EXPECT_EQ(f->vertex_array[2]->bone_wgh_map, nullptr);

  // the same bones given after the variant: all weights dropped, has_bones still set
  models = Load(Src("{ model_variant_array: { " + variant + " } " + bones + " }"));
  v = models->GetAt(0)->model_variant_array->GetAt(0);
  EXPECT_TRUE(v->has_bones);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(TestFacesOf(v).at(0)->vertex_array[c]->bone_wgh_map, nullptr);
  // The bones are read in full although they come too late for the weights. The order of the two
  // entries in the source decides whether weights can be resolved.
  EXPECT_EQ(qel_CntOf(models->GetAt(0)->bone_array), 6);
}

TEST_F(LoadTest, HasBonesComesFromTheWeightEntryAlone) {
  // Indices alone do not set the flag. An entry for weights does, even an empty one in a single
  // vertex, as the next check shows.
  EXPECT_FALSE(LoadVariant("vertex_array: { bone_idx_array: 0 }")->has_bones);
  EXPECT_TRUE(LoadVariant("vertex_array: { } { bone_wgh_array: }")->has_bones);
}

// ---------------------------------------------------------------------------
// Primitives

TEST_F(LoadTest, PrimitivesTakeAbsoluteSizesAndTheirFamilies) {
  qel_CToolPrepVariant* v = LoadVariant(R"(
    family_array: { mtl: "first" } { mtl: "second" }
    prim_sphere_array: { center: 1.0 2.0 3.0 radius: -2.0 } { family_idx: 1 radius: 1.0 } { family_idx: 5 }
    prim_capsule_array: { family_idx: 1 start: 0.0 0.0 0.0 end: 0.0 1.0 0.0 radius: -0.5 }
    prim_box_array: { center: 1.0 1.0 1.0 locextend: -1.0 2.0 -3.0 } { family_idx: -1 quat: 0.0 0.0 0.0 1.0 }
  )");
  EXPECT_EQ(v->face_array, nullptr);
  ASSERT_EQ(qel_CntOf(v->prim_sphere_array), 3);
  const qel_CToolPrepPrimSphere* s0 = v->prim_sphere_array->GetAt(0);
  // The sphere gives no family index and gets the first family, so a missing index counts as 0.
  // Faces treat it differently: without an index they yield no triangles.
  EXPECT_STREQ(s0->family->mtl.GetChars(), "first");
  EXPECT_EQ(s0->center.z, 3.0f);
  // The sign of a radius is dropped, so -2 becomes 2. The extents of a box are treated the same
  // way, each component by itself.
  EXPECT_EQ(s0->radius, 2.0f);
  EXPECT_STREQ(v->prim_sphere_array->GetAt(1)->family->mtl.GetChars(), "second");
  // An index past the end leaves the family null but keeps the primitive, whereas a face with such
  // an index is left out.
  EXPECT_EQ(v->prim_sphere_array->GetAt(2)->family, nullptr);

  ASSERT_EQ(qel_CntOf(v->prim_capsule_array), 1);
  const qel_CToolPrepPrimCapsule* cap = v->prim_capsule_array->GetAt(0);
  EXPECT_STREQ(cap->family->mtl.GetChars(), "second");
  EXPECT_EQ(cap->end.y, 1.0f);
  EXPECT_EQ(cap->radius, 0.5f);

  ASSERT_EQ(qel_CntOf(v->prim_box_array), 2);
  const qel_CToolPrepPrimBox* b0 = v->prim_box_array->GetAt(0);
  EXPECT_STREQ(b0->family->mtl.GetChars(), "first");
  EXPECT_EQ(b0->center.x, 1.0f);
  EXPECT_EQ(b0->locextend.x, 1.0f);
  EXPECT_EQ(b0->locextend.y, 2.0f);
  EXPECT_EQ(b0->locextend.z, 3.0f);
  EXPECT_EQ(b0->quat.x, 0.0f);
  EXPECT_EQ(b0->quat.w, 0.0f);  // no quat given: all zero
  EXPECT_EQ(v->prim_box_array->GetAt(1)->family, nullptr);
  EXPECT_EQ(v->prim_box_array->GetAt(1)->quat.w, 1.0f);

  qel_CToolPrepVariant* no_families = LoadVariant("prim_sphere_array: { radius: 1.0 }");
  // Without any family the default index 0 is out of range as well, so this sphere gets none.
  EXPECT_EQ(no_families->prim_sphere_array->GetAt(0)->family, nullptr);
  EXPECT_EQ(no_families->prim_capsule_array, nullptr);
  EXPECT_EQ(no_families->prim_box_array, nullptr);
}

// ---------------------------------------------------------------------------
// Skipped keys and surplus values; encodings

const char* const kCleanSource = R"(
format: "trelvox_model_5"
data: {
  model_array: {
    name: "m" range: 1.0 2.0
    bone_array: { name: "b" transl: 1.0 2.0 3.0 quat: 0.0 0.0 1.0 0.0 }
    model_variant_array: {
      kind_set: "k" prec: 1.0 surf_chan: 0 seal_tol: 0.5 could_more_prim: 1
      family_array: { mtl: "fam" frict: 1.0 layer_array: { tex_name: "t" wrap_x: "x" filter: "f" } }
      vertex_array:
        { frame_array: { key: 0.0 point: 1.0 2.0 3.0 normal: 0.0 0.0 1.0 tex_coord_array: 0.5 0.25 }
                       { key: 1.0 point: 2.0 2.0 3.0 coloralpha: 1.0 1.0 1.0 0.5 }
          bone_idx_array: 0 bone_wgh_array: 1.0 }
        { frame_array: { key: 0.5 point: 0.0 1.0 0.0 } }
        { }
      face_array: { family_idx: 0 vertex_idx_array: 0 1 2 }
      prim_sphere_array: { radius: 1.0 center: 1.0 1.0 1.0 }
      prim_capsule_array: { start: 1.0 0.0 0.0 radius: 2.0 }
      prim_box_array: { quat: 0.0 0.0 0.0 1.0 locextend: 1.0 1.0 1.0 }
    }
  }
}
)";

// The noise has to vanish without trace: the dump must equal that of the same source without it.
// Where an entry takes one value the first counts, so "m" "n" reads as "m".
TEST_F(LoadTest, UnknownKeysAndSurplusValuesAreSkippedAtEveryLevel) {
  // The junk entries hold names that mean something elsewhere, such as a model "ghost", another
  // format and a key 9.0. A reader that looked inside skipped chunks would pick them up, and the
  // key 9.0, for one, would lengthen the merged keys.
  const std::string noisy = R"(
junk: 1 2.0 "three" { format: "other" data: { } }
format: "trelvox_model_5" "surplus"
data: {
  junk: { model_array: { name: "ghost" } }
  model_array: {
    junk: 1
    name: "m" "n" range: 1.0 2.0 3.0
    bone_array: { junk: { name: "x" } name: "b" transl: 1.0 2.0 3.0 4.0 quat: 0.0 0.0 1.0 0.0 9.0 }
    model_variant_array: {
      junk: "x" kind_set: "k" prec: 1.0 2.0 surf_chan: 0 1 seal_tol: 0.5 could_more_prim: 1 0
      family_array: { junk: 1 mtl: "fam" "x" frict: 1.0 9.0 layer_array: { junk: { } tex_name: "t" wrap_x: "x" filter: "f" } }
      vertex_array:
        { junk: 1
          frame_array: { junk: { key: 5.0 } key: 0.0 point: 1.0 2.0 3.0 4.0 normal: 0.0 0.0 1.0 tex_coord_array: 0.5 0.25 }
                       { key: 1.0 3.0 point: 2.0 2.0 3.0 coloralpha: 1.0 1.0 1.0 0.5 2.0 }
          bone_idx_array: 0 bone_wgh_array: 1.0 }
        { frame_array: { key: 0.5 point: 0.0 1.0 0.0 } }
        { junk: { frame_array: { key: 9.0 } } }
      face_array: { junk: 3 family_idx: 0 1 vertex_idx_array: 0 1 2 }
      prim_sphere_array: { junk: 1 radius: 1.0 2.0 center: 1.0 1.0 1.0 }
      prim_capsule_array: { junk: 1 start: 1.0 0.0 0.0 radius: 2.0 }
      prim_box_array: { junk: 1 quat: 0.0 0.0 0.0 1.0 locextend: 1.0 1.0 1.0 }
    }
  }
}
trailing_junk: { }
)";
  const std::string clean = Dump(Load(kCleanSource));
  // Guards the comparison below: two empty dumps would also be equal. The next check does the same
  // for the bone weights.
  EXPECT_NE(clean.find("sphere fam"), std::string::npos);
  EXPECT_NE(clean.find("bb1.0"), std::string::npos);
  EXPECT_EQ(Dump(Load(noisy)), clean);
}

// Writes the clean source again through the chunk writer.
void WriteClean(qel_CUtilSnkSeqWrite* w) {
  // Written ahead of the data, as the reader checks the format when it comes to the data entry and
  // a later one is not counted.
  w->WriteEntryStr("format", "trelvox_model_5");
  // Wraps an entry that holds exactly one chunk and closes both in the right order after the body
  // has run. Entries with several chunks can't use it and are opened by hand below.
  auto chunk = [&](const char* key, auto body) {
    w->BeginEntry(key);
    w->BeginChunk();
    body();
    w->EndChunk();
    w->EndEntry();
  };
  auto floats = [&](const char* key, std::initializer_list<float> values) {
    w->BeginEntry(key);
    for (float f : values) w->WriteFloat(f);
    w->EndEntry();
  };
  chunk("data", [&] {
    chunk("model_array", [&] {
      w->WriteEntryStr("name", "m");
      floats("range", {1, 2});
      chunk("bone_array", [&] {
        w->WriteEntryStr("name", "b");
        floats("transl", {1, 2, 3});
        floats("quat", {0, 0, 1, 0});
      });
      chunk("model_variant_array", [&] {
        w->WriteEntryStr("kind_set", "k");
        w->WriteEntryFloat("prec", 1);
        w->WriteEntryInt("surf_chan", 0);
        w->WriteEntryFloat("seal_tol", 0.5f);
        w->WriteEntryInt("could_more_prim", 1);
        chunk("family_array", [&] {
          w->WriteEntryStr("mtl", "fam");
          w->WriteEntryFloat("frict", 1);
          chunk("layer_array", [&] {
            w->WriteEntryStr("tex_name", "t");
            w->WriteEntryStr("wrap_x", "x");
            w->WriteEntryStr("filter", "f");
          });
        });
        // One entry with three chunks, one for each vertex. Opening an entry for each would write
        // a different structure from the text source, which lists them after a single key.
        w->BeginEntry("vertex_array");
        w->BeginChunk();
        w->BeginEntry("frame_array");
        w->BeginChunk();
        w->WriteEntryFloat("key", 0);
        floats("point", {1, 2, 3});
        floats("normal", {0, 0, 1});
        floats("tex_coord_array", {0.5f, 0.25f});
        w->EndChunk();
        // The second frame of the same vertex, still inside the frame_array entry opened above.
        w->BeginChunk();
        w->WriteEntryFloat("key", 1);
        floats("point", {2, 2, 3});
        floats("coloralpha", {1, 1, 1, 0.5f});
        w->EndChunk();
        w->EndEntry();
        w->WriteEntryInt("bone_idx_array", 0);
        w->WriteEntryFloat("bone_wgh_array", 1);
        w->EndChunk();
        w->BeginChunk();
        chunk("frame_array", [&] {
          w->WriteEntryFloat("key", 0.5f);
          floats("point", {0, 1, 0});
        });
        w->EndChunk();
        // The third vertex is an empty chunk. It can't be left out, because the face refers to
        // index 2.
        w->BeginChunk();
        w->EndChunk();
        w->EndEntry();
        chunk("face_array", [&] {
          w->WriteEntryInt("family_idx", 0);
          const int idx[] = {0, 1, 2};
          w->BeginEntry("vertex_idx_array");
          // Writes the three indices in one call, unlike the helper for floats, which writes value
          // by value. The reader has to accept both.
          w->WriteIntArray(idx, 3);
          w->EndEntry();
        });
        chunk("prim_sphere_array", [&] {
          w->WriteEntryFloat("radius", 1);
          floats("center", {1, 1, 1});
        });
        chunk("prim_capsule_array", [&] {
          floats("start", {1, 0, 0});
          w->WriteEntryFloat("radius", 2);
        });
        chunk("prim_box_array", [&] {
          floats("quat", {0, 0, 0, 1});
          floats("locextend", {1, 1, 1});
        });
      });
    });
  });
  // Called once the data entry is closed, as the last step before the test reads the bytes back
  // from the stream.
  w->Finish();
}

TEST_F(LoadTest, BothEncodingsReadAlike) {
  const std::string clean = Dump(Load(kCleanSource));
  // The text pass checks the writer against the hand-written source, and the binary pass then
  // checks the other encoding against the same dump.
  for (int flags : {qel_SNK_TEXT, qel_SNK_BINARY}) {
    SCOPED_TRACE(flags);
    qel_CUtilPtr<qel_CUtilMemOutStream> out = qel_MakePtr<qel_CUtilMemOutStream>("mem/out.src");
    // The writer is a temporary that is gone at the end of this statement, so the stream is read
    // only after the writer has finished with it.
    WriteClean(qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), flags).Get());
    // Shows that the flag really chose the encoding. If both passes wrote text, the comparison of
    // the dumps would hold without testing the binary form.
    EXPECT_EQ(qel_CUtilSnkWork::IsBinary(reinterpret_cast<const unsigned char*>(out->GetData().data()),
                                         out->GetData().size()),
              flags == qel_SNK_BINARY);
    // Load is not told which encoding it gets and has to tell from the bytes.
    EXPECT_EQ(Dump(Load(out->GetData())), clean);
  }
}

// ---------------------------------------------------------------------------
// Format failures

struct FormatCase {
  const char* name;
  const char* text;
  const char* code;
  const char* msg_text;
  // Null marks the cases of the other error, which carries two infos and not three.
  const char* found;  // info 2 of the format error
};

class FormatErrorTest : public LoadTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatErrorTest, ReportedAndThrown) {
  const FormatCase& c = GetParam();
  try {
    Load(c.text, "in/bad.src");
    ADD_FAILURE() << "no throw";
  } catch (const qel_CUtilMsg& e) {
    EXPECT_EQ(e.GetCode(), c.code);
    // The template is compared, not the filled-in text, so the wording and the infos are checked
    // apart from each other.
    EXPECT_EQ(e.GetText(), c.msg_text);
    EXPECT_EQ(e.GetInfo(0), "in/bad.src");
    EXPECT_EQ(e.GetInfo(1), "trelvox_model_5");
    if (c.found) {
      EXPECT_EQ(e.GetInfoCnt(), 3);
      EXPECT_EQ(e.GetInfo(2), c.found);
    } else {
      EXPECT_EQ(e.GetInfoCnt(), 2);
    }
    // The first report is the announcement, the second the error itself. The reader reports a
    // format error before it throws it, with the same code in both.
    ASSERT_EQ(m_Recorder->reports.size(), 2u);
    EXPECT_EQ(m_Recorder->reports[1].first, qel_MSG_THROW);
    EXPECT_EQ(m_Recorder->reports[1].second.GetCode(), c.code);
  }
}

constexpr const char* kFormatCode = "tool/prepare/tool_prep_load.format";
// The found format comes first in the sentence but is info 2, because infos 0 and 1 are the source
// and the expected format in both errors.
constexpr const char* kFormatText = "Found format \"[2]\" instead of '[1]'.";
constexpr const char* kNoFormatCode = "tool/prepare/tool_prep_load.no_format";
constexpr const char* kNoFormatText = "No format \"[1]\".";

// The format is compared exactly, so one trailing space is enough to fail. It has to come before
// the data: given later, it is reported as an empty string, just as if it were missing. A source
// without a data entry gets the other error, even when its format is right.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatErrorTest,
    ::testing::Values(
        FormatCase{"Other", "format: \"trelvox_model_4\" data: { }", kFormatCode, kFormatText, "trelvox_model_4"},
        FormatCase{"Trailing", "format: \"trelvox_model_5 \" data: { }", kFormatCode, kFormatText, "trelvox_model_5 "},
        FormatCase{"AfterData", "data: { } format: \"trelvox_model_5\"", kFormatCode, kFormatText, ""},
        FormatCase{"Missing", "data: { model_array: { } }", kFormatCode, kFormatText, ""},
        FormatCase{"NoData", "format: \"trelvox_model_5\"", kNoFormatCode, kNoFormatText, nullptr},
        FormatCase{"Empty", "", kNoFormatCode, kNoFormatText, nullptr}),
    [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

}  // namespace
