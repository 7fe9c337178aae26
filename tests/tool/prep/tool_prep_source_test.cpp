// Tests of the source read one model at a time: the records of each model as the whole-file
// reader gives them, its reports and throws met in the index pass, and the index pass's memory.
#include "tool/prep/tool_prep_source.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/fixture_mesh.h"

namespace {

// A float as text that reads back to the same bits (the sign of zero and NaN kept apart).
std::string F(float f) {
  if (std::isnan(f)) return std::signbit(f) ? "-nan" : "nan";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

std::string S(const qel_CUtilCoStr& s) { return s.IsEmpty() ? "<none>" : "\"" + std::string(s.GetChars()) + "\""; }

std::string V3(const qel_CToolPrepVec3& v) { return "(" + F(v.x) + " " + F(v.y) + " " + F(v.z) + ")"; }
std::string V4(const qel_CToolPrepVec4& v) { return "(" + F(v.x) + " " + F(v.y) + " " + F(v.z) + " " + F(v.w) + ")"; }
std::string V2(const qel_CToolPrepVec2& v) { return "(" + F(v.x) + " " + F(v.y) + ")"; }

template <class E, class P>
std::string Frm(const qel_CToolPrepFrm<E>& v, P print) {
  std::string s = v.HasFrmArray() ? "[" : "c";
  for (int i = 0; i < v.GetFrmCnt(); ++i) s += print(v.GetFrmAt(i));
  return s;
}

// Every field of one model that the stages and the writer read, as text. Records are named by
// their serial's rank among the model's records of their type, so that two reads match when
// their serials are in the same relative order, whatever the pool gave; families by first use.
std::string Dump(const qel_CToolPrepModel* m) {
  std::vector<uint64_t> vert_serials, face_serials;
  for (qel_CToolPrepVariant* v : TestVariantsOf(m))
    for (qel_CToolPrepFace* f : TestFacesOf(v)) {
      face_serials.push_back(f->serial);
      for (int c = 0; c < 3; ++c) vert_serials.push_back(f->vertex_array[c]->serial);
    }
  for (std::vector<uint64_t>* serials : {&vert_serials, &face_serials}) {
    std::sort(serials->begin(), serials->end());
    serials->erase(std::unique(serials->begin(), serials->end()), serials->end());
  }
  auto rank = [](const std::vector<uint64_t>& serials, uint64_t serial) {
    return std::to_string(std::lower_bound(serials.begin(), serials.end(), serial) - serials.begin());
  };

  std::string s = "model " + S(m->name) + " source " + S(m->source) + " range " + F(m->range[0]) + " " +
                  F(m->range[1]) + "\n";
  for (int b = 0; b < qel_CntOf(m->bone_array); ++b) {
    const qel_CToolPrepBone* bone = m->bone_array->GetAt(b);
    s += " bone " + S(bone->name) + V3(bone->transl) + V4({bone->quat.x, bone->quat.y, bone->quat.z, bone->quat.w}) +
         "\n";
  }
  for (qel_CToolPrepVariant* v : TestVariantsOf(m)) {
    s += " variant kinds " + std::string(StrOfKindSet(v->kind_set).GetChars()) + " prec " + F(v->prec) + " chan " +
         std::to_string(v->surf_chan) + " tol " + F(v->seal_tol) + " more " + std::to_string(v->could_more_prim) +
         " has " + std::to_string(v->has_normal) + std::to_string(v->has_tangentu) + std::to_string(v->has_tangentv) +
         std::to_string(v->has_coloralpha) + std::to_string(v->has_bones) + std::to_string(v->has_opp) +
         std::to_string(v->has_neigh) + std::to_string(v->closed) + std::to_string(v->sealed) +
         std::to_string(v->caulked) + " key " + Frm(v->key, [](float k) { return " " + F(k); }) + "\n";
    std::map<const qel_CToolPrepFamily*, int> families;
    auto family = [&](const qel_CToolPrepFamily* fam) {
      if (!fam) return std::string("-");
      auto [it, fresh] = families.emplace(fam, static_cast<int>(families.size()));
      std::string t = "fam" + std::to_string(it->second);
      if (!fresh) return t;
      t += "{" + S(fam->mtl) + " " + F(fam->frict) + " " + F(fam->softness) + " " + F(fam->bounce);
      for (int l = 0; l < qel_CntOf(fam->layer_array); ++l) {
        const qel_CToolPrepLayer* layer = fam->layer_array->GetAt(l);
        t += " layer " + S(layer->tex_name) + S(layer->wrap_x) + S(layer->wrap_y) + S(layer->wrap_z) + S(layer->filter);
      }
      return t + "}";
    };
    std::map<const qel_CToolPrepVertex*, bool> shown;
    for (qel_CToolPrepFace* f : TestFacesOf(v)) {
      s += "  face f" + rank(face_serials, f->serial) + " " + family(f->family) + " label " + S(f->label);
      for (int c = 0; c < 3; ++c) {
        const qel_CToolPrepVertex* vx = f->vertex_array[c];
        s += " v" + rank(vert_serials, vx->serial);
        s += std::string(" opp ") + (f->opp_array[c] ? "set" : "-") + " neigh " + (f->neigh_array[c] ? "set" : "-");
        if (shown[vx]) continue;
        shown[vx] = true;
        s += "{" + Frm(vx->point, V3) + Frm(vx->normal, V3) + Frm(vx->tangentu, V3) + Frm(vx->tangentv, V3) +
             Frm(vx->coloralpha, V4);
        for (const qel_CToolPrepFrmVec2& t : vx->tex_coord_array) s += " t" + Frm(t, V2);
        if (vx->bone_wgh_map)
          for (auto* n = vx->bone_wgh_map->GetFirstNode(); n; n = n->GetNext())
            s += " b" + S(n->GetKey()) + F(n->GetValue());
        s += "}";
      }
      s += "\n";
    }
    for (int i = 0; i < qel_CntOf(v->prim_sphere_array); ++i) {
      const auto* p = v->prim_sphere_array->GetAt(i);
      s += "  sphere " + family(p->family) + V3(p->center) + F(p->radius) + "\n";
    }
    for (int i = 0; i < qel_CntOf(v->prim_capsule_array); ++i) {
      const auto* p = v->prim_capsule_array->GetAt(i);
      s += "  capsule " + family(p->family) + V3(p->start) + V3(p->end) + F(p->radius) + "\n";
    }
    for (int i = 0; i < qel_CntOf(v->prim_box_array); ++i) {
      const auto* p = v->prim_box_array->GetAt(i);
      s += "  box " + family(p->family) + V3(p->center) + V4({p->quat.x, p->quat.y, p->quat.z, p->quat.w}) +
           V3(p->locextend) + "\n";
    }
  }
  return s;
}

// Model m of a generated source: every value depends on m. Vertices of one frame and animated
// ones on keys of their own (so resampling blends), a NaN prec, bones, fans and primitives.
std::string Model(int m) {
  const std::string a = std::to_string(m) + ".25";
  const std::string b = std::to_string(m + 1) + ".5";
  const std::string name = m == 1 ? "" : "name: \"model" + std::to_string(m) + "\" ";
  return "{ " + name + "range: " + a + " " + b + " bone_array: { name: \"root" + std::to_string(m) +
         "\" transl: " + a + " 0.0 " + b + " } { name: \"tip\" quat: 0.0 " + a + " 0.0 1.0 }"
         " model_variant_array:"
         " { kind_set: \"visual\" \"lod" + std::to_string(m) + "\" prec: " + b + " surf_chan: " + std::to_string(m) +
         " seal_tol: " + a +
         "   family_array: { mtl: \"mtl" + std::to_string(m) + "\" frict: " + a + " softness: " + b +
         "     layer_array: { tex_name: \"t" + std::to_string(m) + ".png\" wrap_x: \"clamp\" filter: \"linear\" } }"
         "   { mtl: \"other\" bounce: " + b + " }"
         "   vertex_array:"
         "     { frame_array: { key: 0.0 point: " + a + " 0.0 0.0 normal: 0.0 0.0 1.0 tex_coord_array: 0.5 " + a + " }"
         "                    { key: " + b + " point: " + b + " 1.0 0.0 coloralpha: 1.0 0.5 0.25 " + a + " } }"
         "     { frame_array: { key: 1.0 point: 0.0 " + a + " 0.0 } bone_idx_array: 0 1 bone_wgh_array: 0.75 " + a + " }"
         "     { frame_array: { key: 0.0 point: 0.0 0.0 " + b + " } { key: 3.0 point: 1.0 1.0 " + a + " } }"
         "     { frame_array: { key: 2.0 point: " + b + " " + a + " 1.0 tex_coord_array: 1.0 2.0 3.0 4.0 } }"
         "   face_array: { family_idx: 0 vertex_idx_array: 0 1 2 3 } { family_idx: 1 vertex_idx_array: 3 2 1 }"
         "     { family_idx: 7 vertex_idx_array: 0 1 2 }"
         "   prim_sphere_array: { family_idx: 1 center: " + a + " 1.0 2.0 radius: -" + b + " }"
         "   prim_capsule_array: { family_idx: 9 start: 0.0 " + a + " 0.0 end: " + b + " 0.0 0.0 radius: " + a + " }"
         "   prim_box_array: { family_idx: 0 center: 1.0 2.0 " + a + " quat: 0.0 0.0 0.0 1.0 locextend: -" + b +
         " 1.0 2.0 }"
         "   could_more_prim: " + std::to_string(m % 2) + " }"
         " { kind_set: \"collision\" prec: nan family_array: { mtl: \"hull\" }"
         "   vertex_array: { frame_array: { key: 0.0 point: " + a + " 0.0 0.0 } } { frame_array: { key: 0.0 point: 0.0 " +
         b + " 0.0 } } { frame_array: { key: 0.0 point: 0.0 0.0 1.0 } }"
         "   face_array: { family_idx: 0 vertex_idx_array: 2 1 0 } }"
         " { kind_set: \"visual\" prec: " + a + " vertex_array: { frame_array: { key: 0.0 point: 1.0 1.0 1.0 } } } }";
}

std::string Models(int first, int cnt) {
  std::string s;
  for (int m = first; m < first + cnt; ++m) s += Model(m) + " ";
  return s;
}

std::string Src(const std::string& models) {
  return "format: \"trelvox_model_5\"\ndata: { model_array: " + models + "}\n";
}

// The text source in the binary encoding.
std::string Binary(const std::string& text) {
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("mem/text.src", text);
  qel_CUtilPtr<qel_CUtilMemOutStream> out = qel_MakePtr<qel_CUtilMemOutStream>("mem/bin.src");
  qel_CUtilSnkWork::CopySeq(qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", in.Get(), true).Get(),
                            qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), qel_SNK_BINARY).Get());
  return out->GetData();
}

// A report or a throw, as text.
std::string MsgText(int kind, const qel_CUtilMsg& msg) {
  std::string s = std::to_string(kind) + " " + msg.GetCode().GetChars() + " \"" + msg.GetText().GetChars() + "\"";
  for (int i = 0; i < msg.GetInfoCnt(); ++i) s += " [" + std::string(msg.GetInfo(i).GetChars()) + "]";
  return s;
}

class Recorder : public qel_CUtilMsgEvaluator {
 public:
  void Evaluate(int kind, const qel_CUtilMsg& msg) override { reports.push_back(MsgText(kind, msg)); }
  std::vector<std::string> reports;
};

// What a read of the source gave: the reports, then the throw ("throw ..." last) if any.
struct Outcome {
  std::vector<std::string> events;
  std::vector<std::string> models;  // dumps, in model order
  std::vector<std::string> names;   // ModelNameOf of each
};

Outcome Capture(const std::function<void(qel_CUtilMsgHandler*, Outcome&)>& read) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<Recorder> recorder = qel_MakePtr<Recorder>();
  handler->RegisterBack(recorder.Get());
  Outcome out;
  try {
    read(handler.Get(), out);
  } catch (const qel_CUtilMsg& e) {
    recorder->reports.push_back("throw " + MsgText(0, e) + " = " + e.GetSubstText().GetChars());
  }
  out.events = recorder->reports;
  return out;
}

Outcome LoadAll(const std::string& data, const char* name = "in/models.src") {
  return Capture([&](qel_CUtilMsgHandler* handler, Outcome& out) {
    qel_TestPool pool;
    qel_CUtilPtr<qel_CUtilMemInStream> stream = qel_MakePtr<qel_CUtilMemInStream>(name, data);
    const qel_CToolPrepModelArray* models = LoadModels(handler, pool, stream.Get());
    for (const qel_CToolPrepModel* m : *models) {
      out.models.push_back(Dump(m));
      out.names.push_back(ModelNameOf(m).GetChars());
    }
  });
}

// The source read through the class, every model into a pool of its own in the order given
// (model order when none), the scratch pool's used bytes checked after the index pass.
Outcome ReadEach(const std::string& data, std::vector<int> order = {}, const char* name = "in/models.src") {
  return Capture([&](qel_CUtilMsgHandler* handler, Outcome& out) {
    qel_TestPool scratch;
    qel_CUtilPtr<qel_CUtilMemInStream> stream = qel_MakePtr<qel_CUtilMemInStream>(name, data);
    const size_t used_before = scratch.Get()->GetUsedSize();
    qel_CToolPrepSource source(handler, scratch, stream.Get());
    EXPECT_EQ(scratch.Get()->GetUsedSize(), used_before) << "the index pass keeps pool memory";
    if (order.empty())
      for (int i = 0; i < source.GetModelCnt(); ++i) order.push_back(i);
    out.models.resize(static_cast<size_t>(source.GetModelCnt()));
    for (int i = 0; i < source.GetModelCnt(); ++i) out.names.push_back(source.GetModelName(i).GetChars());
    for (int i : order) {
      qel_TestPool pool;
      out.models.at(static_cast<size_t>(i)) = Dump(source.ReadModel(pool, i));
    }
  });
}

// The source's models read on walks forked from it in the order given, all forks made
// first, then read at once, each into a pool of its own; none when it cannot fork. Each
// model's size as read in the index pass is checked against its read here.
Outcome ReadForked(const std::string& data, std::vector<int> order = {}, const char* name = "in/models.src") {
  return Capture([&](qel_CUtilMsgHandler* handler, Outcome& out) {
    qel_TestPool scratch;
    qel_CUtilPtr<qel_CUtilMemInStream> stream = qel_MakePtr<qel_CUtilMemInStream>(name, data);
    qel_CToolPrepSource source(handler, scratch, stream.Get());
    if (!source.CanForkModels()) return;
    if (order.empty())
      for (int i = 0; i < source.GetModelCnt(); ++i) order.push_back(i);
    std::vector<qel_CUtilPtr<qel_CToolPrepSourceWalk>> walks;
    for (int i : order) walks.push_back(source.ForkModel(i));
    out.models.resize(static_cast<size_t>(source.GetModelCnt()));
    for (int i = 0; i < source.GetModelCnt(); ++i) out.names.push_back(source.GetModelName(i).GetChars());
    std::vector<std::string> dumps(walks.size());
    std::vector<size_t> sizes(walks.size());
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
    tbb::parallel_for(size_t(0), walks.size(), [&](size_t k) {
      qel_TestPool pool;
      dumps[k] = Dump(walks[k]->ReadModel(pool));
      sizes[k] = pool.Get()->GetUsedSize();
    });
    for (size_t k = 0; k < order.size(); ++k) {
      out.models.at(static_cast<size_t>(order[k])) = dumps[k];
      EXPECT_EQ(sizes[k], source.GetModelReadSize(order[k])) << "model " << order[k];
    }
  });
}

// ---------------------------------------------------------------------------
// Records

struct SameCase {
  const char* name;
  std::string text;
  std::vector<int> order;  // of the reads; model order when empty
};

void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

class SameRecordsTest : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameRecordsTest, AsTheWholeFileReaderGivesThem) {
  const SameCase& c = GetParam();
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    const std::string data = binary ? Binary(c.text) : c.text;
    const Outcome all = LoadAll(data);
    ASSERT_EQ(all.events.size(), 1u) << all.events.back();
    const Outcome each = ReadEach(data, c.order);
    EXPECT_EQ(each.events, all.events);
    EXPECT_EQ(each.names, all.names);
    ASSERT_EQ(each.models.size(), all.models.size());
    for (size_t i = 0; i < all.models.size(); ++i) EXPECT_EQ(each.models[i], all.models[i]) << "model " << i;

    // only a binary source forks
    const Outcome forked = ReadForked(data, c.order);
    EXPECT_EQ(forked.events, all.events);
    if (!binary) {
      EXPECT_TRUE(forked.models.empty());
      continue;
    }
    EXPECT_EQ(forked.names, all.names);
    ASSERT_EQ(forked.models.size(), all.models.size());
    for (size_t i = 0; i < all.models.size(); ++i) EXPECT_EQ(forked.models[i], all.models[i]) << "model " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SameRecordsTest,
    ::testing::Values(
        SameCase{"FourModels", Src(Models(0, 4)), {}},
        SameCase{"OutOfOrderAndAgain", Src(Models(0, 4)), {2, 3, 0, 3, 1}},
        SameCase{"LaterDataReplacesEarlier",
                 Src(Models(0, 2)) + "data: { skipped: 1 model_array: " + Model(5) + " other: { } model_array: " +
                     Models(6, 2) + "}",
                 {}},
        SameCase{"NoModels", "format: \"trelvox_model_5\" data: { }", {}},
        SameCase{"BareModels", Src("{ } { name: \"x\" } { model_variant_array: { } }"), {}}),
    [](const ::testing::TestParamInfo<SameCase>& i) { return std::string(i.param.name); });

// The fixture's models differ from each other, so a read of the wrong model cannot pass.
TEST(SourceTest, GeneratedModelsDiffer) {
  const Outcome all = LoadAll(Src(Models(0, 4)));
  ASSERT_EQ(all.models.size(), 4u);
  for (size_t i = 0; i < all.models.size(); ++i)
    for (size_t j = i + 1; j < all.models.size(); ++j) EXPECT_NE(all.models[i], all.models[j]) << i << " " << j;
  EXPECT_EQ(all.names, (std::vector<std::string>{"model0", "", "model2", "model3"}));
}

TEST(SourceTest, IndexOutsideTheModelsThrowsTheRangeError) {
  qel_TestPool scratch;
  qel_CUtilPtr<qel_CUtilMemInStream> stream = qel_MakePtr<qel_CUtilMemInStream>("in/two.src", Src(Models(0, 2)));
  qel_CToolPrepSource source(nullptr, scratch, stream.Get());
  ASSERT_EQ(source.GetModelCnt(), 2);
  for (int i : {-1, 2}) {
    SCOPED_TRACE(i);
    try {
      source.ReadModel(scratch, i);
      ADD_FAILURE() << "no throw";
    } catch (const qel_CUtilMsg& e) {
      EXPECT_EQ(e.GetSubstText(), "Array of element type \"?\". Function \"ReadModel\". Containing 2 elements. Index " +
                                      std::to_string(i) + " is out of range.");
    }
    EXPECT_THROW(source.GetModelName(i), qel_CUtilMsg);
  }
  // the source still reads after them
  EXPECT_STREQ(ModelNameOf(source.ReadModel(scratch, 1)).GetChars(), "");
  EXPECT_STREQ(ModelNameOf(source.ReadModel(scratch, 0)).GetChars(), "model0");
}

// A stream whose bytes the test changes in place.
class qel_CTestBytesStream : public qel_CUtilInStream {
 public:
  explicit qel_CTestBytesStream(std::string data) : bytes(std::move(data)) {}
  qel_CUtilStr GetName() const override { return "in/changing.src"; }
  void Close() override {}
  const unsigned char* GetData() const override { return reinterpret_cast<const unsigned char*>(bytes.data()); }
  size_t GetSize() const override { return bytes.size(); }
  std::string bytes;
};

// Bytes changed after the index pass (which a cached file never does) make ReadModel throw, not
// report; the read after it walks the stream again.
TEST(SourceTest, ReadFailureIsThrownAndTheNextReadStartsAgain) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<Recorder> recorder = qel_MakePtr<Recorder>();
  handler->RegisterBack(recorder.Get());
  qel_TestPool pool;
  qel_CUtilPtr<qel_CTestBytesStream> stream = qel_MakePtr<qel_CTestBytesStream>(Src(Models(0, 3)));
  qel_CToolPrepSource source(handler.Get(), pool, stream.Get());
  ASSERT_EQ(source.GetModelCnt(), 3);
  const std::string good = stream->bytes;
  const size_t at = good.find("name: \"root1\"");
  ASSERT_NE(at, std::string::npos);
  stream->bytes[at + 4] = ']';
  EXPECT_STREQ(ModelNameOf(source.ReadModel(pool, 0)).GetChars(), "model0");
  try {
    source.ReadModel(pool, 1);
    ADD_FAILURE() << "no throw";
  } catch (const qel_CUtilMsg& e) {
    EXPECT_EQ(e.GetCode(), "util/snk/util_snk.syntax");
  }
  stream->bytes = good;
  // the next model, as if the failed read had not been
  EXPECT_STREQ(ModelNameOf(source.ReadModel(pool, 2)).GetChars(), "model2");
  EXPECT_EQ(recorder->reports, (std::vector<std::string>{
                                   "1 tool/prep/tool_prep_load.loading \"Loading \"[1]\"...\" [] [in/changing.src]"}));
}

// ---------------------------------------------------------------------------
// Failures of the index pass

// Vertices that each bring a key of their own: cnt vertices on cnt keys, cnt * cnt * 40 bytes
// of frame data.
std::string SpreadKeys(int cnt) {
  std::string s = "{ name: \"spread\" model_variant_array: { vertex_array:";
  for (int i = 0; i < cnt; ++i) s += " { frame_array: { key: " + std::to_string(i) + ".0 } }";
  return s + " } }";
}

// a vertex of frame_cnt frames on keys 0, 1, ...
std::string LongVertex(int frame_cnt) {
  std::string s = "{ frame_array:";
  for (int i = 0; i < frame_cnt; ++i) s += " { key: " + std::to_string(i) + ".0 point: 1.0 2.0 3.0 }";
  return s + " }";
}

// an entry of chunks nested depth deep
std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "x: { ";
  for (int i = 0; i < depth; ++i) s += "} ";
  return s;
}

struct FailCase {
  const char* name;
  std::string text;
  bool binary;
  size_t cut;  // the encoded source cut to this many bytes (0: whole)
  const char* thrown;  // a part of the throw
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class IndexFailTest : public ::testing::TestWithParam<FailCase> {};

// Reports and the throw are those of the whole-file reader, in its order, and come from the
// constructor (ReadEach reads nothing after a throw).
TEST_P(IndexFailTest, AsTheWholeFileReaderMeetsThem) {
  const FailCase& c = GetParam();
  std::string data = c.binary ? Binary(c.text) : c.text;
  if (c.cut) data.resize(c.cut);
  const Outcome all = LoadAll(data);
  ASSERT_GE(all.events.size(), 2u);
  EXPECT_EQ(all.events.back().rfind("throw ", 0), 0u) << all.events.back();
  EXPECT_NE(all.events.back().find(c.thrown), std::string::npos) << all.events.back();
  const Outcome each = ReadEach(data);
  EXPECT_EQ(each.events, all.events);
  EXPECT_TRUE(each.models.empty());
}

// a model whose face names a vertex it does not have
const std::string kBadFaceModel =
    "{ name: \"bad\" model_variant_array: { family_array: { } vertex_array: { frame_array: { key: 0.0 } }"
    " face_array: { family_idx: 0 vertex_idx_array: 0 1 4 } } }";

// models 0, 1 and 3 read; model 2 of the four holds the fault
std::string FaultInThird(const std::string& third) {
  return Src(Models(0, 2) + third + " " + Model(3));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexFailTest,
    ::testing::Values(
        // thrown while the reader holds the frames of a long animated vertex (a block of its own
        // in the scratch pool, gone when the model's frame ends)
        FailCase{"FaceIndex",
                 FaultInThird("{ name: \"bad\" model_variant_array: { family_array: { } vertex_array:"
                              " { frame_array: { key: 0.0 } } " + LongVertex(4000) +
                              " face_array: { family_idx: 0 vertex_idx_array: 0 1 4 } } }"),
                 false, 0, "[in/models.src: model 2 \"bad\", variant 0, face 0]"},
        // a binary source's models are read a block at a time: a fault in the first block, in a
        // later one, and before a fault of the walk that a later model would have met
        FailCase{"FaceIndexBinary", FaultInThird(kBadFaceModel), true, 0, "[in/models.src: model 2 \"bad\", variant 0, face 0]"},
        FailCase{"FaceIndexInALaterBlock", Src(Models(0, 300) + kBadFaceModel + " " + Model(301)), true, 0,
                 "[in/models.src: model 300 \"bad\", variant 0, face 0]"},
        FailCase{"FaceIndexBeforeLaterFormat",
                 FaultInThird(kBadFaceModel) + "format: \"other\" data: { model_array: " + Model(4) + "}", true, 0,
                 "[in/models.src: model 2 \"bad\", variant 0, face 0]"},
        FailCase{"WrongTypeBinary", FaultInThird("{ name: 7 }"), true, 0, "util/snk/util_snk.wrong_type"},
        FailCase{"FormatOfLaterDataBinary", Src(Models(0, 2)) + "format: \"other\" data: { model_array: " + Model(2) + "}",
                 true, 0, "tool/prepare/tool_prep_load.format"},
        FailCase{"Syntax", FaultInThird("{ name: \"bad\" range: 1.0 ] }"), false, 0, "util/snk/util_snk.syntax"},
        FailCase{"WrongType", FaultInThird("{ name: 7 }"), false, 0, "util/snk/util_snk.wrong_type"},
        FailCase{"TooDeep", FaultInThird("{ name: \"deep\" " + Nested(300) + " }"), false, 0, "util/snk/util_snk.too_deep"},
        // 900 vertices on 900 keys take 32.4 MB: two such models fit what the file may make
        // (64 MiB and 64 bytes per file byte), the third is beyond it
        FailCase{"FrameBytesOfEarlierModels", Src(SpreadKeys(900) + SpreadKeys(900) + SpreadKeys(900) + Model(3)),
                 false, 0, "too_many_frames \"Too many frames: a variant with [1] vertices on [2] keys needs [3] bytes of frame data, beyond the [4] bytes a source file of [5] bytes may have made for all its variants.\" [in/models.src] [900] [900] [32400000]"},
        FailCase{"FrameBytesBinary", Src(SpreadKeys(900) + SpreadKeys(900) + SpreadKeys(900) + Model(3)), true, 0,
                 "[in/models.src] [900] [900] [32400000]"},
        FailCase{"TruncatedBinary", Src(Models(0, 4)), true, Binary(Src(Models(0, 2))).size() + 200,
                 "util/snk/util_snk.truncated"},
        FailCase{"FormatOfLaterData", Src(Models(0, 2)) + "format: \"other\" data: { model_array: " + Model(2) + "}",
                 false, 0, "tool/prepare/tool_prep_load.format"},
        FailCase{"SyntaxAfterData", Src(Models(0, 4)) + "tail: ]", false, 0, "util/snk/util_snk.syntax"},
        FailCase{"NoData", "format: \"trelvox_model_5\" other: { model_array: " + Models(0, 2) + "}", false, 0,
                 "tool/prepare/tool_prep_load.no_format"}),
    [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

}  // namespace
