// Tests of the stages' own pools: which pools a model still lies in after each stage, and
// runs whose stages take pools of their own giving the bytes of runs that keep one pool.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fixtures/fixture_mesh.h"
#include "fixtures/fixture_msg.h"
#include "fixtures/fixture_pipeline.h"
#include "fixtures/fixture_run.h"
#include "tool/prep/tool_prep_modelpools.h"
#include "tool/prep/tool_prep_source.h"

namespace {

qel_CUtilPtr<qel_CToolPrepCfg> CfgOf(const char* normal_pat, const char* tangent_pat) {
  qel_CUtilPtr<qel_CToolPrepCfg> cfg = qel_MakePtr<qel_CToolPrepCfg>();
  cfg->normal_gen_kind_pat = normal_pat;
  cfg->tangentu_gen_kind_pat = tangent_pat;
  return cfg;
}

// A model whose names, kinds and family lie in base and whose vertices and faces lie in bulk:
// a cube of shared vertices, each with a texture set (for the tangents), animated or not.
qel_CToolPrepModel* CubeModel(qel_CUtilMemPool* base, qel_CUtilMemPool* bulk, bool animated) {
  qel_CToolPrepFamily* family = TestFamily(base, "m");
  std::vector<qel_CToolPrepFace*> faces = TestCube(bulk, family, false);
  for (qel_CToolPrepFace* face : faces)
    for (int k = 0; k < 3; ++k) {
      qel_CToolPrepVertex* v = face->vertex_array.RefAtRaw(k);
      if (v->tex_coord_array.IsEmpty()) TestAddTexCoord(bulk, v, {v->point.GetConst().x, v->point.GetConst().y});
      if (animated && !v->point.HasFrmArray()) {
        const qel_CToolPrepVec3 p = v->point.GetConst();
        v->point = TestFrames3(bulk, {p, {p.x, p.y, p.z + 1}});
      }
    }
  qel_CToolPrepVariant* variant = TestVariant(base, {"visual"}, faces);
  variant->surf_chan = 0;
  variant->has_normal = true;
  if (animated) variant->key = TestKeys(base, {0, 1});
  return TestModel(base, "cube", {variant});
}

struct HeldCase {
  const char* name;
  bool animated;
  const char* normal_pat;   // the normal stage's selection
  const char* tangent_pat;  // the tangent stage's, after it
  int held_after_normal;    // pools that may go still held: the reader's and the stages'
  int held_after_tangent;
};

class HeldTest : public ::testing::TestWithParam<HeldCase> {};

// A stage's pool and the reader's go once the stages after them have replaced all they hold;
// a variant passed on unchanged, or frames shared with the new records, keep theirs.
TEST_P(HeldTest, PoolsGoOnceNothingLiesInThem) {
  const HeldCase& c = GetParam();
  qel_TestPool base;
  qel_CUtilPtr<qel_CUtilMemPool> bulk = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  qel_CToolPrepModel* model = CubeModel(base, bulk.Get(), c.animated);
  qel_CUtilPtr<qel_CToolPrepCfg> cfg = CfgOf(c.normal_pat, c.tangent_pat);
  bool bulk_gone = false;
  {
    qel_CToolPrepModelPools pools(base, 0);
    pools.AddReleasable(bulk.Get(), [&bulk_gone] { bulk_gone = true; });
    qel_CUtilMemPool* normal_pool = pools.Next();
    model = GenNormal(nullptr, normal_pool, cfg.Get(), model);
    ASSERT_EQ(qel_CntOf(model->model_variant_array), 1);
    pools.Settle(model);
    EXPECT_EQ(pools.GetHeldCnt(), c.held_after_normal);
    EXPECT_EQ(bulk_gone, c.held_after_normal == 1);
    model = GenTangent(nullptr, pools.Next(), cfg.Get(), model);
    pools.Settle(model);
    EXPECT_EQ(pools.GetHeldCnt(), c.held_after_tangent);
    // what is left is whole: every corner still reads as the stages made it
    const qel_CToolPrepVariant* variant = model->model_variant_array->FetchAtRaw(0);
    ASSERT_EQ(qel_CntOf(variant->face_array), 12);
    for (const qel_CToolPrepFace* face : *variant->face_array)
      for (int k = 0; k < 3; ++k) {
        const qel_CToolPrepVertex* v = face->vertex_array.FetchAtRaw(k);
        EXPECT_EQ(v->point.GetFrmCnt(), c.animated ? 2 : 1);
        EXPECT_EQ(v->tex_coord_array.GetCnt(), 1);
        EXPECT_EQ(v->normal.GetFrmAt(0).x * v->normal.GetFrmAt(0).x + v->normal.GetFrmAt(0).y * v->normal.GetFrmAt(0).y +
                          v->normal.GetFrmAt(0).z * v->normal.GetFrmAt(0).z >
                      0.5f,
                  std::string(c.normal_pat) == "visual");
      }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldTest,
    ::testing::Values(
        // normals replace the read records, tangents the normals' records
        HeldCase{"Static", false, "visual", "visual", 1, 1},
        // the new records share the read frames of their points (the reader's pool stays),
        // the tangents' records the normals' frames (and the normals' pool stays)
        HeldCase{"Animated", true, "visual", "visual", 2, 3},
        // no normals: the read variant is passed on; the tangents replace it
        HeldCase{"PassedOn", false, "none", "visual", 2, 1},
        // normals, then no tangents: the normals' variant is passed on and keeps its pool
        HeldCase{"PassedOnLater", false, "visual", "none", 1, 2}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// The serials of records made in the stages' pools go on from those of the lasting pool,
// and the lasting pool's go on after them once the pools go.
TEST(ModelPoolsTest, SerialsGoOnAcrossThePools) {
  qel_TestPool base;
  for (int i = 0; i < 5; ++i) base.Get()->NextSerial();
  uint64_t made = 0;
  {
    qel_CToolPrepModelPools pools(base, 0);
    qel_CUtilMemPool* first = pools.Next();
    EXPECT_NE(first, base.Get());
    EXPECT_EQ(first->NextSerial(), uint64_t(6));
    qel_CUtilMemPool* second = pools.Next();
    EXPECT_NE(second, first);
    made = second->NextSerial();
    EXPECT_EQ(made, uint64_t(7));
  }
  EXPECT_EQ(base.Get()->NextSerial(), made + 1);
}

// Below the size given, the stages keep to the lasting pool and nothing is walked or let go.
TEST(ModelPoolsTest, SmallModelsKeepOnePool) {
  qel_TestPool base;
  qel_CUtilPtr<qel_CUtilMemPool> bulk = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  qel_CToolPrepModel* model = CubeModel(base, bulk.Get(), false);
  qel_CUtilPtr<qel_CToolPrepCfg> cfg = CfgOf("visual", "");
  bool bulk_gone = false;
  qel_CToolPrepModelPools pools(base, size_t(1) << 30);
  pools.AddReleasable(bulk.Get(), [&bulk_gone] { bulk_gone = true; });
  EXPECT_EQ(pools.Next(), base.Get());
  model = GenNormal(nullptr, base, cfg.Get(), model);
  pools.Settle(model);
  EXPECT_FALSE(bulk_gone);
  EXPECT_EQ(pools.GetHeldCnt(), 1);
}

// Once a variant's runtime file is written, the pools that only it lay in go; the last
// stage's pool stays whatever lies in it.
TEST(ModelPoolsTest, PoolsOfVariantsNoLongerReadGo) {
  struct Case {
    std::vector<bool> live;  // the read variant, the normals' variant
    int held;
    bool bulk_gone;
  };
  for (const Case& c : {Case{{true, true}, 2, false}, Case{{false, true}, 1, true}, Case{{true, false}, 2, false}}) {
    qel_TestPool base;
    qel_CUtilPtr<qel_CUtilMemPool> bulk = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
    qel_CToolPrepModel* model = CubeModel(base, bulk.Get(), false);
    qel_CUtilPtr<qel_CToolPrepCfg> cfg = CfgOf("visual", "");
    cfg->normal_new_kind = "smooth";
    bool bulk_gone = false;
    qel_CToolPrepModelPools pools(base, 0);
    pools.AddReleasable(bulk.Get(), [&bulk_gone] { bulk_gone = true; });
    model = GenNormal(nullptr, pools.Next(), cfg.Get(), model);
    ASSERT_EQ(qel_CntOf(model->model_variant_array), 2);
    pools.Settle(model);
    EXPECT_EQ(pools.GetHeldCnt(), 2);
    pools.SettleLive(c.live);
    EXPECT_EQ(pools.GetHeldCnt(), c.held);
    EXPECT_EQ(bulk_gone, c.bulk_gone);
  }
}

// Every file of a run of the source, its vertices and faces read into a pool of their own,
// and its reports.
struct RunOutcome {
  std::map<std::string, std::string> files;
  std::vector<std::string> reports;
};
RunOutcome RunSource(const std::string& cfg_text, const std::string& src, size_t own_bytes, const std::string& dir) {
  qel_TestRecordingHandler recording;
  qel_CUtilMsgHandler* handler = recording.Get();
  qel_CUtilPtr<qel_CUtilMemPool> scratch = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  qel_CUtilPtr<qel_CUtilMemInStream> cfg_stream = qel_MakePtr<qel_CUtilMemInStream>("in.cfg", cfg_text);
  qel_CUtilPtr<qel_CUtilSnkChunk> cfg_chunk = qel_CUtilSnkWork::ReadStreamSimple(handler, "", cfg_stream.Get(), false);
  qel_CUtilPtr<qel_CToolPrepCfg> cfg = qel_MakePtr<qel_CToolPrepCfg>();
  cfg->Read(handler, cfg_chunk.Get());
  qel_CUtilPtr<qel_CUtilMemInStream> src_stream = qel_MakePtr<qel_CUtilMemInStream>("in.src", src);
  qel_CToolPrepSource source(handler, scratch.Get(), src_stream.Get());

  qel_CToolPrepModelFeed feed;
  feed.model_cnt = source.GetModelCnt();
  feed.read = [&source](qel_CUtilMsgHandler*, qel_CUtilMemPool* pool, qel_CUtilMemPool* bulk, int i) {
    return source.ReadModel(pool, i, bulk);
  };
  feed.own_stage_pool_bytes = own_bytes;
  qel_TestClearDir(dir);
  const qel_CUtilStr log_path(dir + "/log.txt");
  qel_CUtilPtr<qel_CUtilDestFile> log_stream =
      qel_MakePtr<qel_CUtilDestFile>(handler, "", "", log_path.GetChars(), true, -1);
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> log_snk = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", log_stream.Get(), qel_SNK_TEXT);
  qel_CToolPrepPathSet taken{log_path};
  RunPipeline(handler, cfg.Get(), feed, qel_CUtilStr(dir + "/m.mdl"), log_snk.Get(), taken);
  log_snk->Finish();
  log_stream->Close();
  std::vector<std::string> reports = recording.recorder->Lines();
  // the reports name the folder of the run
  for (std::string& line : reports)
    for (size_t at; (at = line.find(dir)) != std::string::npos;) line.replace(at, dir.size(), "<dir>");
  return {TestSnapshotFiles(dir), reports};
}

struct SourceCase {
  const char* name;
  std::string src;
};

// The stages in pools of their own, the read records let go and each runtime variant written
// as it is built give every byte and report of a run whose stages keep one pool and whose
// files are written after the build: the full pipeline model (animated, skinned, textured,
// primitives, variants of several precs) and grids with and without frames, through every
// stage.
TEST(ModelPoolsTest, OwnPoolsGiveTheSameFiles) {
  const std::vector<SourceCase> cases = {
      {"pipeline model", qel_kTestPipelineModelText},
      {"static grids", qel_TestGridSource({"a", "b"}, 6, 5, 1, qel_SNK_TEXT)},
      {"animated grid", qel_TestGridSource({"g"}, 5, 4, 3, qel_SNK_BINARY)},
  };
  qel_TestScratchDir dir;
  ASSERT_FALSE(dir.GetPath().empty());
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RunOutcome one = RunSource(qel_kTestPipelineCfgText, c.src, SIZE_MAX, dir.GetPath());
    const RunOutcome own = RunSource(qel_kTestPipelineCfgText, c.src, 0, dir.GetPath());
    EXPECT_GT(one.files.size(), size_t(3));
    EXPECT_GT(one.reports.size(), size_t(3));
    EXPECT_EQ(own.files, one.files);
    EXPECT_EQ(own.reports, one.reports);
  }
}

}  // namespace
