// Configuration file: defaults, every key, pack entries in order, unknown and missing keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/fixture_msg.h"
#include "tool/prep/tool_prep.h"

namespace {

// Each test passes text through Read and then checks the returned record and the reports gathered
// by handler. The handler lives as long as the test, so reports of several Read calls in one test
// pile up.
class CfgTest : public ::testing::Test {
 protected:
  // reads the text as the file "a.cfg" into a new record
  qel_CUtilPtr<qel_CToolPrepCfg> Read(const std::string& text) {
    qel_CUtilPtr<qel_CUtilMemInStream> stream = qel_MakePtr<qel_CUtilMemInStream>("a.cfg", text);
    qel_CUtilPtr<qel_CUtilSnkChunk> chunk = qel_CUtilSnkWork::ReadStreamSimple(handler.Get(), "", stream.Get(), false);
    qel_CUtilPtr<qel_CToolPrepCfg> cfg = qel_MakePtr<qel_CToolPrepCfg>();
    // A message thrown here is not caught, so it reaches the test; the missing-key test depends on
    // that.
    cfg->Read(handler.Get(), chunk.Get());
    return cfg;
  }

  // Relies on the message kinds being ordered by severity: whatever ranks below qel_MSG_ERROR is
  // left out.
  std::vector<qel_TestReport> Errors() const {
    std::vector<qel_TestReport> a;
    for (const qel_TestReport& r : handler.recorder->reports)
      if (r.kind >= qel_MSG_ERROR) a.push_back(r);
    return a;
  }

  qel_TestRecordingHandler handler;
};

// Copies into standard types, so that EXPECT_EQ can compare whole lists and print both on failure.
std::vector<std::string> StdOf(const qel_CUtilArray<qel_CUtilStr>& a) {
  std::vector<std::string> out;
  for (const qel_CUtilStr& s : a) out.push_back(s.GetStd());
  return out;
}

std::vector<float> StdOf(const qel_CUtilArray<float>& a) { return std::vector<float>(a.begin(), a.end()); }

// The four keys a pack chunk must have, ending in an empty score list that the next key or the
// closing brace ends. The unknown-key test counts columns across this text, so changing its length
// moves the positions expected there.
const char kPackKeys[] =
    "packet_max_vert_cnt: 0 packet_max_tri_cnt: 0 packet_max_bone_cnt: 0 vertex_dist_score_array: ";

TEST_F(CfgTest, EmptyFileKeepsEveryDefault) {
  qel_CUtilPtr<qel_CToolPrepCfg> cfg = Read("");
  EXPECT_FALSE(cfg->optimize);
  EXPECT_FALSE(cfg->binary);
  EXPECT_EQ(cfg->process_msg_step, 0.0f);
  for (const qel_CUtilStr* s : {&cfg->normal_gen_kind_pat_info,
                                &cfg->normal_gen_kind_pat,
                                &cfg->normal_new_kind,
                                &cfg->tangentu_gen_kind_pat_info,
                                &cfg->tangentu_gen_kind_pat,
                                &cfg->tangentv_gen_kind_pat_info,
                                &cfg->tangentv_gen_kind_pat,
                                &cfg->tangent_new_kind,
                                &cfg->partic_gen_kind_pat_info,
                                &cfg->partic_gen_kind_pat,
                                &cfg->partic_new_kind,
                                &cfg->seal_gen_kind_pat_info,
                                &cfg->seal_gen_kind_pat,
                                &cfg->seal_caulk_kind_pat_info,
                                &cfg->seal_caulk_kind_pat,
                                &cfg->seal_new_kind,
                                &cfg->opp_gen_kind_pat_info,
                                &cfg->opp_gen_kind_pat,
                                &cfg->opp_new_kind,
                                &cfg->neigh_gen_kind_pat_info,
                                &cfg->neigh_gen_kind_pat,
                                &cfg->neigh_new_kind})
    EXPECT_TRUE(s->IsEmpty()) << s->GetChars();
  EXPECT_EQ(cfg->pack_array.GetCnt(), 0);
  // An empty file gives no error, so no top-level key is required, unlike the four keys of a pack
  // chunk.
  EXPECT_TRUE(Errors().empty());
}

TEST_F(CfgTest, EveryTopLevelKeyReachesItsField) {
  // entries in an order other than the extraction order
  qel_CUtilPtr<qel_CToolPrepCfg> cfg = Read(
      "neigh_new_kind: \"nk\"\n"
      "neigh_gen_kind_pat: \"n*\"\n"
      "opp_new_kind: \"ok\"\n"
      "opp_gen_kind_pat: \"o*\"\n"
      "seal_new_kind: \"sk\"\n"
      "seal_caulk_kind_pat: \"c*\"\n"
      "seal_gen_kind_pat: \"s*\"\n"
      "partic_new_kind: \"pk\"\n"
      "partic_gen_kind_pat: \"p*\"\n"
      "tangent_new_kind: \"tk\"\n"
      "tangentv_gen_kind_pat: \"v*\"\n"
      "tangentu_gen_kind_pat: \"u*\"\n"
      "normal_new_kind: \"mk\"\n"
      "normal_gen_kind_pat: \"m*\"\n"
      "process_msg_step: 0.25\n"
      "binary: 1\n"
      "optimize: 1\n");
  EXPECT_TRUE(cfg->optimize);
  EXPECT_TRUE(cfg->binary);
  EXPECT_EQ(cfg->process_msg_step, 0.25f);
  // Holds pointers into cfg, which must stay alive while the table is in use. Every value is
  // distinct, so two fields filled from each other's keys would be noticed.
  struct Pair {
    const qel_CUtilStr* info;
    const qel_CUtilStr* value;
    const char* want;
    int line;
  };
  // The last number is the line of the key in the text above, counted from 1; adding or moving a
  // line there means renumbering here.
  const Pair aPair[] = {
      {&cfg->neigh_gen_kind_pat_info, &cfg->neigh_gen_kind_pat, "n*", 2},
      {&cfg->opp_gen_kind_pat_info, &cfg->opp_gen_kind_pat, "o*", 4},
      {&cfg->seal_caulk_kind_pat_info, &cfg->seal_caulk_kind_pat, "c*", 6},
      {&cfg->seal_gen_kind_pat_info, &cfg->seal_gen_kind_pat, "s*", 7},
      {&cfg->partic_gen_kind_pat_info, &cfg->partic_gen_kind_pat, "p*", 9},
      {&cfg->tangentv_gen_kind_pat_info, &cfg->tangentv_gen_kind_pat, "v*", 11},
      {&cfg->tangentu_gen_kind_pat_info, &cfg->tangentu_gen_kind_pat, "u*", 12},
      {&cfg->normal_gen_kind_pat_info, &cfg->normal_gen_kind_pat, "m*", 14},
  };
  for (const Pair& p : aPair) {
    SCOPED_TRACE(p.want);
    EXPECT_EQ(p.value->GetStd(), p.want);
    // the info is where the value stands
    EXPECT_EQ(p.info->GetStd().rfind("a.cfg:" + std::to_string(p.line) + ":", 0), 0u) << p.info->GetChars();
  }
  EXPECT_EQ(cfg->normal_new_kind, "mk");
  EXPECT_EQ(cfg->tangent_new_kind, "tk");
  EXPECT_EQ(cfg->partic_new_kind, "pk");
  EXPECT_EQ(cfg->seal_new_kind, "sk");
  EXPECT_EQ(cfg->opp_new_kind, "ok");
  EXPECT_EQ(cfg->neigh_new_kind, "nk");
  EXPECT_TRUE(Errors().empty());
}

TEST_F(CfgTest, PackChunksBecomePackRecordsInFileOrder) {
  qel_CUtilPtr<qel_CToolPrepCfg> cfg = Read(
      "pack_array:\n"
      "  { kind_pat: \"visual\" usage_set: \"render\" \"shadow\" packet_max_vert_cnt: 64 packet_max_tri_cnt: 126\n"
      "    packet_max_bone_cnt: 4 vertex_dist_score_array: 1.0 0.5 0.25 }\n"
      "  { usage_pat: \"col*\" kind_pat: \"collision\" packet_max_vert_cnt: 0 packet_max_tri_cnt: 0\n"
      "    packet_max_bone_cnt: 0 vertex_dist_score_array: }\n"
      "  { kind_pat: \"*\" packet_max_vert_cnt: 3 packet_max_tri_cnt: 1 packet_max_bone_cnt: 2\n"
      "    vertex_dist_score_array: 7 }\n");
  ASSERT_EQ(cfg->pack_array.GetCnt(), 3);
  const qel_CToolPrepCfgPack* p0 = cfg->pack_array.FetchAt(0);
  const qel_CToolPrepCfgPack* p1 = cfg->pack_array.FetchAt(1);
  const qel_CToolPrepCfgPack* p2 = cfg->pack_array.FetchAt(2);

  EXPECT_EQ(p0->kind_pat, "visual");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the column open.
  EXPECT_EQ(p0->kind_pat_info.GetStd().rfind("a.cfg:2:", 0), 0u) << p0->kind_pat_info.GetChars();
  EXPECT_TRUE(p0->usage_pat.IsEmpty());
  EXPECT_EQ(StdOf(p0->usage_set), (std::vector<std::string>{"render", "shadow"}));
  EXPECT_FALSE(p0->usage_set_info.IsEmpty());
  EXPECT_EQ(p0->packet_max_vert_cnt, 64);
  EXPECT_EQ(p0->packet_max_tri_cnt, 126);
  EXPECT_EQ(p0->packet_max_bone_cnt, 4);
  EXPECT_EQ(StdOf(p0->vertex_dist_score_array), (std::vector<float>{1.0f, 0.5f, 0.25f}));

  EXPECT_EQ(p1->kind_pat, "collision");
  EXPECT_EQ(p1->usage_pat, "col*");
  EXPECT_EQ(p1->usage_pat_info.GetStd().rfind("a.cfg:4:", 0), 0u) << p1->usage_pat_info.GetChars();
  EXPECT_TRUE(p1->usage_set.IsEmpty());
  // The key must be present, but its list may be empty.
  EXPECT_TRUE(p1->vertex_dist_score_array.IsEmpty());

  EXPECT_EQ(p2->kind_pat, "*");
  EXPECT_EQ(p2->packet_max_vert_cnt, 3);
  EXPECT_EQ(p2->packet_max_tri_cnt, 1);
  EXPECT_EQ(p2->packet_max_bone_cnt, 2);
  // an int is read as a float
  EXPECT_EQ(StdOf(p2->vertex_dist_score_array), std::vector<float>{7.0f});
  EXPECT_TRUE(Errors().empty());
}

TEST_F(CfgTest, UnknownKeysAreReportedOnceByTheirOwnChunkTopLevelFirst) {
  // the misspelt top-level key stands after the pack chunks but is reported before them
  Read(std::string("pack_array: { kind_pat: \"a\" ") + kPackKeys + "kind_pad: \"x\" }\n" + "  { kind_pat: \"b\" " +
       kPackKeys + "}\n" + "  { kind_pat: \"c\" " + kPackKeys + "usage_sett: \"y\" }\n" + "optimise: 1\n");
  const std::string code = "util/snk/util_snk_extract.unknown_key";
  EXPECT_EQ(Errors(), (std::vector<qel_TestReport>{{qel_MSG_ERROR, code, "a.cfg:4:1", "Unknown key 'optimise'."},
                                                   {qel_MSG_ERROR, code, "a.cfg:1:122", "Unknown key 'kind_pad'."},
                                                   {qel_MSG_ERROR, code, "a.cfg:3:112", "Unknown key 'usage_sett'."}}));
}

TEST_F(CfgTest, EachRequiredPackKeyMissingIsThrown) {
  const char* aKey[] = {"packet_max_vert_cnt", "packet_max_tri_cnt", "packet_max_bone_cnt", "vertex_dist_score_array"};
  for (const char* missing : aKey) {
    SCOPED_TRACE(missing);
    std::string pack = "pack_array: { kind_pat: \"a\" ";
    // Comparing pointers is enough to skip the key, since both pointers come from aKey. Each of
    // the others gets the value 1, which also serves as a score list of one number.
    for (const char* key : aKey)
      if (key != missing) pack += std::string(key) + ": 1 ";
    pack += "}\n";
    bool thrown = false;
    try {
      Read(pack);
    } catch (const qel_CUtilMsg& msg) {
      // Without this flag, a Read that threw nothing would skip the catch block and the test would
      // pass unnoticed.
      thrown = true;
      // the pack chunk's place
      const qel_TestReport want{qel_MSG_THROW, "util/snk/util_snk_extract.missing_key", "a.cfg:1:13",
                                "Expected an entry with the key '" + std::string(missing) + "', found none."};
      EXPECT_EQ(qel_TestReportOf(qel_MSG_THROW, msg), want);
      ASSERT_FALSE(handler.recorder->reports.empty());
      // The message must have gone to the handler as well as being thrown. Reports of earlier
      // rounds are still in the recorder, so only the last one is compared; the check before it
      // keeps back() from being called on an empty list.
      EXPECT_EQ(handler.recorder->reports.back(), want);
    }
    EXPECT_TRUE(thrown);
  }
}

}  // namespace
