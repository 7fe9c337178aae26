// Structural check of a runtime model file and its variant files.
#include "tool/chunk/tool_chunk_validate.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "tool/chunk/tool_chunk_stderr.h"
#include "util/snk/util_snk.h"
#include "util/util_file.h"
#include "util/util_msg.h"
#include "util/util_sys.h"

namespace {

// Checks a runtime model file and the variant files its variant_cnt implies, printing each broken
// rule to standard output. RunValidate drives the work: ReadData loads a file and returns its
// "data" chunk, CheckModel fills a qel_CToolChunkModelInfo, and CheckVariant tests each variant
// against it, with CheckPackets supplying the ranges that the index checks rely on. The model has
// to be read first, because its counts bound the variants' bone and texture indices and say how
// many variant files to open. Each file gets its own qel_CToolChunkFileCheck, which counts and
// prints failures and must be flushed before it goes away. A count of -1 means unknown throughout
// and switches off the checks that depend on it, so that one missing entry does not set off a row
// of follow-up failures.
constexpr const char* kModelFormat = "trelvox_model_runtime_164x12";
constexpr const char* kVariantFormat = "trelvox_modelvariant_runtime_164x12";
constexpr const char* kSourceFormat = "trelvox_model_5";
// bone weights of a vertex sum to 1 within this, or are all 0
constexpr double kWghTol = 1e-4;
// a broken file can fail one check once per index: the rest is counted, not printed
constexpr int kMaxShownPerCheck = 10;

// Failures of one file, printed as they are found.
class qel_CToolChunkFileCheck {
 public:
  explicit qel_CToolChunkFileCheck(std::string file) : m_File(std::move(file)) {}

  // check names the kind of failure, so that a flood of one kind is cut short
  void Fail(const std::string& check, const std::string& what) {
    // The total includes failures that are never printed, since the result of the run depends on
    // it.
    ++m_FailCnt;
    // Despite its name this counts every failure of the kind, printed or not. With 13 failures of
    // one kind, 10 are printed here and Flush reports "3 more failures".
    int& shown = m_ShownByCheck[check];
    if (++shown <= kMaxShownPerCheck) Print(what);
  }
  // closing lines for the failures that were not printed
  void Flush() {
    for (const auto& [check, cnt] : m_ShownByCheck)
      if (cnt > kMaxShownPerCheck)
        Print(check + ": " + ToolCntText(cnt - kMaxShownPerCheck, "more failure", "more failures") + " of this kind");
    // Clearing keeps a second Flush from repeating the closing lines; m_FailCnt stays, so
    // GetFailCnt can be called afterwards.
    m_ShownByCheck.clear();
  }
  int GetFailCnt() const { return m_FailCnt; }

  // the entry's values; absent entries give none (and fail when required)
  const qel_CUtilSnkEntry* Find(const qel_CUtilSnkChunk* chunk, const char* key, bool required) {
    // The first entry with the key wins. The returned pointer refers into the chunk, so it is good
    // only as long as the chunk lives unchanged.
    for (const qel_CUtilSnkEntry& entry : chunk->entry_array)
      if (entry.key == key) return &entry;
    if (required) Fail("missing", std::string("\"") + key + "\" is missing");
    return nullptr;
  }
  std::vector<int> Ints(const qel_CUtilSnkChunk* chunk, const char* key, bool required, bool* present = nullptr) {
    std::vector<int> a;
    const qel_CUtilSnkEntry* entry = Find(chunk, key, required);
    // present tells an absent entry from an empty or mistyped one, which the returned list alone
    // cannot show.
    if (present) *present = entry != nullptr;
    if (!entry) return a;
    for (const qel_CUtilSnkValue& v : entry->value_array) {
      if (v.type != qel_CUtilSnkValue::INT) {
        // One failure per entry is enough: reading stops at the first wrong value and the values
        // before it are returned, so a length check that follows may fail as well.
        Fail("type", std::string("\"") + key + "\" holds a value that is not an int");
        break;
      }
      a.push_back(v.i);
    }
    return a;
  }
  std::vector<float> Floats(const qel_CUtilSnkChunk* chunk, const char* key, bool required, bool* present = nullptr) {
    std::vector<float> a;
    const qel_CUtilSnkEntry* entry = Find(chunk, key, required);
    if (present) *present = entry != nullptr;
    if (!entry) return a;
    for (const qel_CUtilSnkValue& v : entry->value_array) {
      // Ints are accepted and converted, so a number stored as 1 rather than 1.0 is still valid in
      // a float list.
      if (v.type != qel_CUtilSnkValue::FLOAT && v.type != qel_CUtilSnkValue::INT) {
        Fail("type", std::string("\"") + key + "\" holds a value that is not a number");
        break;
      }
      a.push_back(v.type == qel_CUtilSnkValue::INT ? static_cast<float>(v.i) : v.f);
    }
    return a;
  }
  std::vector<std::string> Strs(const qel_CUtilSnkChunk* chunk, const char* key, bool required) {
    std::vector<std::string> a;
    const qel_CUtilSnkEntry* entry = Find(chunk, key, required);
    if (!entry) return a;
    for (const qel_CUtilSnkValue& v : entry->value_array) {
      if (v.type != qel_CUtilSnkValue::STR) {
        Fail("type", std::string("\"") + key + "\" holds a value that is not a string");
        break;
      }
      a.push_back(v.s.GetStd());
    }
    return a;
  }
  // a single int entry; -1 when it is absent or not one int
  int Int(const qel_CUtilSnkChunk* chunk, const char* key, bool required = true) {
    bool present = false;
    std::vector<int> a = Ints(chunk, key, required, &present);
    // Absence was already reported by Find if the entry is required, so -1 is returned without a
    // second failure.
    if (!present) return -1;
    if (a.size() != 1) {
      Fail("count", std::string("\"") + key + "\" holds " + std::to_string(a.size()) + " values instead of 1");
      return -1;
    }
    // A negative count is reported but still returned. Callers therefore test for "below 0" rather
    // than "equal to -1" when they decide whether a count is known.
    if (a[0] < 0) Fail("count", std::string("\"") + key + "\" is negative: " + std::to_string(a[0]));
    return a[0];
  }
  // the list's length is cnt (nothing is checked when cnt is unknown, -1)
  void Len(const char* key, size_t len, long long cnt, const std::string& as) {
    // The comparison is made in 64 bits because expected lengths are products of counts, such as 3
    // x vert_cnt x frm_cnt, that can exceed an int.
    if (cnt >= 0 && static_cast<long long>(len) != cnt)
      Fail("length", std::string("\"") + key + "\" has " + std::to_string(len) + " values, expected " +
                         std::to_string(cnt) + " (" + as + ")");
  }

 private:
  // Failures go to standard output as the tool's result, while the stale file warnings go to
  // standard error through the reporter.
  void Print(const std::string& what) { ToolStdOutWrite(m_File + ": " + what + "\n"); }

  std::string m_File;
  int m_FailCnt = 0;
  std::map<std::string, int> m_ShownByCheck;
};

// The file as a tree with its "format" checked; none (with the reason printed) when it
// does not read.
qel_CUtilPtr<qel_CUtilSnkChunk> ReadData(qel_CToolChunkFileCheck& check, const std::string& path, const char* format,
                                         bool& unreadable, std::string* other = nullptr) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<qel_CUtilSnkChunk> tree;
  try {
    qel_CUtilPtr<qel_CUtilCachedFile> stream =
        qel_MakePtr<qel_CUtilCachedFile>(handler.Get(), "", "", path.c_str(), 10, -1);
    tree = qel_CUtilSnkWork::ReadStreamSimple(handler.Get(), "", stream.Get(), false);
  } catch (const qel_CUtilMsg& msg) {
    std::string where = msg.GetInfo(0).GetStd();
    // A file that cannot be opened or parsed counts as a failure and also sets unreadable, which
    // RunValidate turns into its own exit code. The flag is only ever set here, never reset, so
    // one variable can serve all files of a run.
    check.Fail("read", "cannot be read: " + (where.empty() ? std::string() : where + ": ") +
                           msg.GetSubstText().GetStd());
    unreadable = true;
    return qel_CUtilPtr<qel_CUtilSnkChunk>();
  }
  std::vector<std::string> aFormat = check.Strs(tree.Get(), "format", true);
  // a variant or source file given in place of a model file: the caller names the right one
  if (other && aFormat.size() == 1 && (aFormat[0] == kVariantFormat || aFormat[0] == kSourceFormat)) {
    *other = aFormat[0];
    return qel_CUtilPtr<qel_CUtilSnkChunk>();
  }
  // A wrong format is reported but does not end the read: the data chunk is still returned and
  // checked against the expected structure.
  if (aFormat.size() == 1 && aFormat[0] != format)
    check.Fail("format", "format is \"" + aFormat[0] + "\" instead of \"" + format + "\"");
  const qel_CUtilSnkEntry* data = check.Find(tree.Get(), "data", true);
  if (!data) return qel_CUtilPtr<qel_CUtilSnkChunk>();
  if (data->value_array.size() != 1 || data->value_array[0].type != qel_CUtilSnkValue::CHUNK) {
    check.Fail("data", "\"data\" does not hold exactly one chunk");
    return qel_CUtilPtr<qel_CUtilSnkChunk>();
  }
  return data->value_array[0].chunk;
}

// What the variant checks need to know of the model. CheckModel fills it once and CheckVariant
// only reads it; -1 stands for a count that is not known.
struct qel_CToolChunkModelInfo {
  int bone_cnt = -1;
  int tex_name_cnt = -1;
  int variant_cnt = -1;
};

void CheckModel(qel_CToolChunkFileCheck& c, const qel_CUtilSnkChunk* data, qel_CToolChunkModelInfo& info) {
  if (c.Strs(data, "name", true).size() != 1) c.Fail("name", "\"name\" is not one string");
  c.Len("bound", c.Floats(data, "bound", true).size(), 6, "center and half extent");
  // The order of the operands matters: the call to Floats sets present, which is tested after it.
  // An absent "range" gives 0 values and present false, and so passes.
  if (bool present = false; c.Floats(data, "range", false, &present).size() != 2 && present)
    c.Fail("length", "\"range\" does not hold two floats");
  info.bone_cnt = c.Int(data, "bone_cnt");
  c.Len("bone_name_array", c.Strs(data, "bone_name_array", true).size(), info.bone_cnt, "bone_cnt");
  // Seven floats for each bone, so 20 bones need 140 values. The factor is 64-bit to keep a huge
  // bone_cnt from overflowing.
  c.Len("bone_transf_array", c.Floats(data, "bone_transf_array", true).size(),
        info.bone_cnt < 0 ? -1 : 7ll * info.bone_cnt, "7 x bone_cnt");
  // There is no separate count entry for textures, so the list's own length is the limit. If the
  // list is missing the limit is 0, and then every texture index of a variant other than -1 fails.
  info.tex_name_cnt = static_cast<int>(c.Strs(data, "tex_name_array", true).size());
  info.variant_cnt = c.Int(data, "variant_cnt");
  const qel_CUtilSnkEntry* desc = c.Find(data, "variantdesc_array", true);
  if (!desc) return;
  for (size_t d = 0; d < desc->value_array.size(); ++d) {
    const qel_CUtilSnkValue& v = desc->value_array[d];
    std::string at = "variantdesc " + std::to_string(d);
    if (v.type != qel_CUtilSnkValue::CHUNK) {
      c.Fail("variantdesc", at + " is not a chunk");
      continue;
    }
    if (c.Strs(v.chunk.Get(), "usage", true).size() != 1) c.Fail("variantdesc", at + ": \"usage\" is not one string");
    if (c.Floats(v.chunk.Get(), "prec", true).size() != 1) c.Fail("variantdesc", at + ": \"prec\" is not one float");
    std::vector<int> aIdx = c.Ints(v.chunk.Get(), "variant_idx", true);
    // When variant_cnt is unknown only the lower bound is tested. The size test has to come first,
    // as it guards the access to aIdx[0].
    if (aIdx.size() != 1 || aIdx[0] < 0 || (info.variant_cnt >= 0 && aIdx[0] >= info.variant_cnt))
      c.Fail("variantdesc", at + ": \"variant_idx\" is not an index below variant_cnt " +
                                std::to_string(info.variant_cnt));
  }
}

// One packet's counts and where its data starts in the concatenated lists.
struct qel_CToolChunkPacket {
  int cnt[6] = {0, 0, 0, 0, 0, 0};  // vert, vert_ess, idx, idx_ess, bone_idx, bone_idx_ess
  // Each start is the sum of the matching counts of all packets before this one. idx_ess_start is
  // kept apart from idx_start because opp_array and neigh_array hold idx_ess_cnt values per
  // packet, not idx_cnt.
  long long vert_start = 0, idx_start = 0, idx_ess_start = 0, bone_idx_start = 0;
};

// The order must match the six values of a packet_array record, qel_CToolChunkPacket::cnt and the
// aTotal array built by CheckVariant, which are all indexed by the same k.
constexpr const char* kPacketField[6] = {"vert_cnt", "vert_ess_cnt", "idx_cnt", "idx_ess_cnt", "bone_idx_cnt",
                                         "bone_idx_ess_cnt"};

// Cuts packet_array into records of six, compares their sums with the variant's totals, then
// checks that the families divide the packets up without gaps. The records are returned even when
// checks failed, because CheckVariant needs their start positions for its range tests.
std::vector<qel_CToolChunkPacket> CheckPackets(qel_CToolChunkFileCheck& c, const qel_CUtilSnkChunk* data,
                                                const int aTotal[6], bool has_bones) {
  int packet_cnt = c.Int(data, "packet_cnt");
  std::vector<int> aPacket = c.Ints(data, "packet_array", true);
  c.Len("packet_array", aPacket.size(), packet_cnt < 0 ? -1 : 6ll * packet_cnt, "6 x packet_cnt");
  // The division drops an incomplete record at the end: 13 values give two packets, and the stray
  // value shows up as a length failure when packet_cnt is known.
  std::vector<qel_CToolChunkPacket> aRec(aPacket.size() / 6);
  long long aSum[6] = {0, 0, 0, 0, 0, 0};
  for (size_t p = 0; p < aRec.size(); ++p) {
    qel_CToolChunkPacket& rec = aRec[p];
    std::string at = "packet " + std::to_string(p);
    for (int k = 0; k < 6; ++k) {
      rec.cnt[k] = aPacket[6 * p + k];
      if (rec.cnt[k] < 0) c.Fail("packet", at + ": " + kPacketField[k] + " is negative");
      aSum[k] += rec.cnt[k];
    }
    if (rec.cnt[1] > rec.cnt[0]) c.Fail("packet", at + ": vert_ess_cnt is above vert_cnt");
    if (rec.cnt[3] > rec.cnt[2]) c.Fail("packet", at + ": idx_ess_cnt is above idx_cnt");
    if (rec.cnt[2] % 3 || rec.cnt[3] % 3) c.Fail("packet", at + ": index counts are not multiples of 3");
    if (has_bones && rec.cnt[5] > rec.cnt[4]) c.Fail("packet", at + ": bone_idx_ess_cnt is above bone_idx_cnt");
    if (!has_bones && rec.cnt[4] != 0) c.Fail("packet", at + ": bone_idx_cnt is not 0 without bone data");
    // Packets lie one after another in the lists. With vert_cnt 100, 80 and 60 the vert_start
    // values are 0, 100 and 180. The first packet keeps its zero defaults.
    if (p > 0) {
      const qel_CToolChunkPacket& prev = aRec[p - 1];
      rec.vert_start = prev.vert_start + prev.cnt[0];
      rec.idx_start = prev.idx_start + prev.cnt[2];
      rec.idx_ess_start = prev.idx_ess_start + prev.cnt[3];
      rec.bone_idx_start = prev.bone_idx_start + prev.cnt[4];
    }
  }
  for (int k = 0; k < 6; ++k) {
    // Without bone data the variant has no bone totals to compare with; the per-packet test above
    // already requires bone_idx_cnt to be 0.
    if (k >= 4 && !has_bones) continue;
    if (aTotal[k] >= 0 && aSum[k] != aTotal[k])
      c.Fail("sum", std::string("packets sum to ") + std::to_string(aSum[k]) + " " + kPacketField[k] +
                        ", the variant says " + std::to_string(aTotal[k]));
  }

  // families: the six sums, then the packet count, over consecutive packets
  int family_cnt = c.Int(data, "family_cnt");
  std::vector<int> aFamily = c.Ints(data, "family_array", true);
  c.Len("family_array", aFamily.size(), family_cnt < 0 ? -1 : 7ll * family_cnt, "7 x family_cnt");
  // The first packet not yet claimed by a family. Families hold only a packet count, so their
  // order decides which packets they own: counts 2 and 3 mean packets 0 to 1 and 2 to 4.
  long long next = 0;
  for (size_t f = 0; f + 7 <= aFamily.size(); f += 7) {
    std::string at = "family " + std::to_string(f / 7);
    int pc = aFamily[f + 6];
    if (pc < 0 || next + pc > static_cast<long long>(aRec.size())) {
      c.Fail("family", at + ": packet count " + std::to_string(pc) + " runs past the packets");
      // After a bad packet count the positions of later families are unknown. Moving to the end
      // makes each later family with packets fail here too, and keeps the coverage test below from
      // adding another message for the same cause.
      next = static_cast<long long>(aRec.size());
      continue;
    }
    // The family's first six values repeat the sums of its packets, in the order of kPacketField.
    for (int k = 0; k < 6; ++k) {
      long long sum = 0;
      for (long long p = next; p < next + pc; ++p) sum += aRec[p].cnt[k];
      if (sum != aFamily[f + k])
        c.Fail("family", at + ": " + kPacketField[k] + " " + std::to_string(aFamily[f + k]) +
                             " differs from its packets' sum " + std::to_string(sum));
    }
    next += pc;
  }
  // A list that is not a multiple of 7 has an incomplete last record, so the coverage would be
  // misleading; that case is left to the length check.
  if (aFamily.size() % 7 == 0 && next != static_cast<long long>(aRec.size()))
    c.Fail("family", "families cover " + std::to_string(next) + " of " + std::to_string(aRec.size()) + " packets");
  return aRec;
}

// Per-frame attribute list of comp values per vertex and frame.
void CheckAttr(qel_CToolChunkFileCheck& c, const qel_CUtilSnkChunk* data, const char* key, int comp, long long vf) {
  // These attributes are optional, so an absent list passes, but one that is present must have the
  // full length. An empty list therefore fails as soon as there are vertices and frames.
  bool present = false;
  std::vector<float> a = c.Floats(data, key, false, &present);
  if (present) c.Len(key, a.size(), vf < 0 ? -1 : comp * vf, std::to_string(comp) + " x vert_cnt x frm_cnt");
}

// Runs after CheckModel and takes its limits from model. The packets are checked before the index
// lists, because each index is judged by the vertex, triangle or palette range of the packet it
// belongs to.
void CheckVariant(qel_CToolChunkFileCheck& c, const qel_CUtilSnkChunk* data, const qel_CToolChunkModelInfo& model) {
  int vert_cnt = c.Int(data, "vert_cnt");
  // Same order as kPacketField. The two bone totals stay -1 unless the variant has bone data,
  // which turns off their sum checks.
  int aTotal[6] = {vert_cnt, c.Int(data, "vert_ess_cnt"), c.Int(data, "idx_cnt"), c.Int(data, "idx_ess_cnt"), -1,
                   -1};
  // The presence of bone_idx_cnt alone decides whether the variant counts as having bones; the
  // other bone lists are compared with this decision further down.
  bool has_bones = c.Find(data, "bone_idx_cnt", false) != nullptr;
  if (has_bones) {
    aTotal[4] = c.Int(data, "bone_idx_cnt");
    aTotal[5] = c.Int(data, "bone_idx_ess_cnt");
  }
  if (aTotal[1] > aTotal[0]) c.Fail("count", "vert_ess_cnt is above vert_cnt");
  if (aTotal[3] > aTotal[2]) c.Fail("count", "idx_ess_cnt is above idx_cnt");
  for (const char* key : {"closed", "sealed", "caulked", "could_more_prim"})
    if (int b = c.Int(data, key); b > 1) c.Fail("count", std::string("\"") + key + "\" is not 0 or 1");
  std::vector<qel_CToolChunkPacket> aPacket = CheckPackets(c, data, aTotal, has_bones);

  // indices within their packet's vertex range
  std::vector<int> aIdx = c.Ints(data, "idx_array", true);
  c.Len("idx_array", aIdx.size(), aTotal[2], "idx_cnt");
  for (size_t p = 0; p < aPacket.size(); ++p) {
    const qel_CToolChunkPacket& rec = aPacket[p];
    // Indices count from the start of the variant's whole vertex list, not from the packet's. A
    // packet with vert_start 100 and vert_cnt 80 accepts 100 to 179, so an index that is valid for
    // the variant but belongs to another packet still fails.
    for (long long i = rec.idx_start; i < rec.idx_start + rec.cnt[2] && i < static_cast<long long>(aIdx.size()); ++i)
      if (aIdx[i] < rec.vert_start || aIdx[i] >= rec.vert_start + rec.cnt[0])
        c.Fail("idx", "idx_array[" + std::to_string(i) + "] = " + std::to_string(aIdx[i]) + " is outside packet " +
                          std::to_string(p) + "'s vertices");
  }

  // opposite vertices of the packet or -1; neighbours among the packet's triangles or -1
  for (const char* key : {"opp_array", "neigh_array"}) {
    bool present = false;
    std::vector<int> a = c.Ints(data, key, false, &present);
    if (!present) continue;
    // Both lists have one value per index counted by idx_ess_cnt, which is why the loop below
    // walks them from idx_ess_start.
    c.Len(key, a.size(), aTotal[3], "idx_ess_cnt");
    bool opp = key[0] == 'o';
    for (size_t p = 0; p < aPacket.size(); ++p) {
      const qel_CToolChunkPacket& rec = aPacket[p];
      // The two lists count differently. opp_array holds vertex indices into the whole variant,
      // while neigh_array holds triangle numbers that restart at 0 in each packet: an idx_cnt of
      // 36 allows 0 to 11. The limit comes from idx_cnt, so a neighbour may be any triangle of the
      // packet.
      long long lo = opp ? rec.vert_start : 0, hi = opp ? rec.vert_start + rec.cnt[0] : rec.cnt[2] / 3;
      for (long long i = rec.idx_ess_start; i < rec.idx_ess_start + rec.cnt[3] && i < static_cast<long long>(a.size());
           ++i)
        if (a[i] != -1 && (a[i] < lo || a[i] >= hi))
          c.Fail(key, std::string(key) + "[" + std::to_string(i) + "] = " + std::to_string(a[i]) +
                          " is neither -1 nor within packet " + std::to_string(p));
    }
  }

  // bone palettes, weights and subscripts
  bool has_subscr = false;
  std::vector<int> aSubscr = c.Ints(data, "bone_subscr_array", false, &has_subscr);
  bool has_wgh = false;
  std::vector<float> aWgh = c.Floats(data, "bone_wgh_array", false, &has_wgh);
  bool has_palette = false;
  std::vector<int> aPalette = c.Ints(data, "bone_idx_array", false, &has_palette);
  // The three entries must come together. bone_subscr_array is left out of this test, since a
  // variant with bones may do without it.
  if (has_bones != has_wgh || has_bones != has_palette)
    c.Fail("bones", "bone_idx_cnt, bone_idx_array and bone_wgh_array are not all present or all absent");
  if (has_palette) {
    c.Len("bone_idx_array", aPalette.size(), aTotal[4], "bone_idx_cnt");
    // Palette entries are bone numbers of the model and not of the packet, so the whole list can
    // be tested in one pass without the packet records.
    for (size_t i = 0; i < aPalette.size(); ++i)
      if (aPalette[i] < 0 || (model.bone_cnt >= 0 && aPalette[i] >= model.bone_cnt))
        c.Fail("bone_idx", "bone_idx_array[" + std::to_string(i) + "] = " + std::to_string(aPalette[i]) +
                               " is not a bone of the model");
  }
  long long v4 = vert_cnt < 0 ? -1 : 4ll * vert_cnt;
  if (has_wgh) {
    c.Len("bone_wgh_array", aWgh.size(), v4, "4 x vert_cnt");
    for (size_t v = 0; v + 4 <= aWgh.size(); v += 4) {
      double sum = 0;
      // Tracked separately because a NaN sum would pass the tolerance test: every comparison with
      // NaN is false.
      bool finite = true;
      for (size_t k = v; k < v + 4; ++k) {
        finite = finite && std::isfinite(aWgh[k]);
        sum += aWgh[k];
      }
      // Each weight is compared with 0 rather than their sum, as 0.5 and -0.5 would cancel out and
      // look like a vertex without weights.
      bool zero = aWgh[v] == 0 && aWgh[v + 1] == 0 && aWgh[v + 2] == 0 && aWgh[v + 3] == 0;
      // Weights 0.5, 0.3, 0.2 and 0 pass. Weights 0.6, 0.3, 0 and 0 fail, being 0.1 away from 1,
      // far beyond the tolerance.
      if (!finite || (!zero && std::fabs(sum - 1) > kWghTol))
        c.Fail("wgh", "vertex " + std::to_string(v / 4) + "'s bone weights sum to " + std::to_string(sum));
    }
  }
  // without bone data the subscripts a palette limit asks for stay empty
  if (has_subscr && !has_bones && !aSubscr.empty()) {
    c.Fail("subscr", "bone_subscr_array holds " + std::to_string(aSubscr.size()) + " values without bone data");
  } else if (has_subscr && has_bones) {
    c.Len("bone_subscr_array", aSubscr.size(), v4, "4 x vert_cnt");
    for (size_t p = 0; p < aPacket.size(); ++p) {
      const qel_CToolChunkPacket& rec = aPacket[p];
      // Four subscripts per vertex: a packet with vertices 100 to 179 owns entries 400 to 719.
      for (long long i = 4 * rec.vert_start;
           i < 4 * (rec.vert_start + rec.cnt[0]) && i < static_cast<long long>(aSubscr.size()); ++i)
        if (aSubscr[i] != -1 && aSubscr[i] != 0 && (aSubscr[i] < 0 || aSubscr[i] >= rec.cnt[4]))
          c.Fail("subscr", "bone_subscr_array[" + std::to_string(i) + "] = " + std::to_string(aSubscr[i]) +
                               " is outside packet " + std::to_string(p) + "'s palette");
    }
  }

  // texture and sampler tables: L layers by M families
  int family_cnt = c.Int(data, "family_cnt");
  int layer_cnt = c.Int(data, "tex_layer_cnt");
  // One value per layer and family, so 3 layers and 4 families need 12. If either count is unknown
  // the product is too, and the lengths of both tables go unchecked.
  long long lm = layer_cnt < 0 || family_cnt < 0 ? -1 : 1ll * layer_cnt * family_cnt;
  std::vector<int> aTex = c.Ints(data, "tex_idx_array", true);
  c.Len("tex_idx_array", aTex.size(), lm, "tex_layer_cnt x family_cnt");
  for (size_t i = 0; i < aTex.size(); ++i)
    if (aTex[i] < -1 || aTex[i] >= model.tex_name_cnt)
      c.Fail("tex_idx", "tex_idx_array[" + std::to_string(i) + "] = " + std::to_string(aTex[i]) +
                            " is neither -1 nor a texture of the model");
  // Only the type and number of the sampler modes are checked, not their values.
  c.Len("sampler_mode_array", c.Ints(data, "sampler_mode_array", true).size(), lm, "tex_layer_cnt x family_cnt");
  c.Len("mtl_array", c.Strs(data, "mtl_array", true).size(), family_cnt, "family_cnt");
  for (const char* key : {"frict_array", "softness_array", "bounce_array"})
    c.Len(key, c.Floats(data, key, true).size(), family_cnt, "family_cnt");

  // frames and per-vertex attributes
  int frm_cnt = c.Int(data, "frm_cnt");
  if (frm_cnt == 0) c.Fail("count", "frm_cnt is 0");
  std::vector<float> aKey = c.Floats(data, "key_array", true);
  c.Len("key_array", aKey.size(), frm_cnt, "frm_cnt");
  // Written as "not greater" so that equal keys and NaN both fail; a plain "less or equal" would
  // let NaN through. A single key has nothing to be compared with and passes.
  for (size_t k = 1; k < aKey.size(); ++k)
    if (!(aKey[k] > aKey[k - 1])) c.Fail("key", "key_array is not strictly ascending at frame " + std::to_string(k));
  // Vertices times frames, the base of all per-vertex lengths. For example, 100 vertices in 2
  // frames give 200, so point_array needs 600 values.
  long long vf = vert_cnt < 0 || frm_cnt < 0 ? -1 : 1ll * vert_cnt * frm_cnt;
  c.Len("point_array", c.Floats(data, "point_array", true).size(), vf < 0 ? -1 : 3 * vf, "3 x vert_cnt x frm_cnt");
  for (const char* key : {"normal_array", "tangentu_array", "tangentv_array"}) CheckAttr(c, data, key, 3, vf);
  CheckAttr(c, data, "coloralpha_array", 4, vf);
  bool has_attr = c.Find(data, "tex_attr_cnt", false) != nullptr;
  bool has_coord = false;
  std::vector<float> aCoord = c.Floats(data, "tex_coord_array", false, &has_coord);
  // Count and coordinates are optional only as a pair. A variant without texture coordinates
  // leaves out both, which is why a written tex_attr_cnt of 0 is a failure below.
  if (has_attr != has_coord) c.Fail("tex_coord", "tex_attr_cnt and tex_coord_array are not both present or absent");
  if (has_attr) {
    int attr_cnt = c.Int(data, "tex_attr_cnt");
    if (attr_cnt == 0) c.Fail("count", "tex_attr_cnt is 0 but written");
    // Two values per vertex, frame and attribute set: 100 vertices, 2 frames and 1 set need 400.
    c.Len("tex_coord_array", aCoord.size(), vf < 0 || attr_cnt < 0 ? -1 : 2 * vf * attr_cnt,
          "2 x vert_cnt x frm_cnt x tex_attr_cnt");
  }

  // collision primitives: data lists by count, family indices among the families
  struct Prim {
    const char* data_key;
    const char* idx_key;
    int floats;
  };
  // A sphere takes 4 floats (center and radius), a capsule 7 (two end points and a radius).
  for (const Prim& prim : {Prim{"prim_sphere_center_radius_array", "prim_sphere_family_idx_array", 4},
                           Prim{"prim_capsule_start_end_radius_array", "prim_capsule_family_idx_array", 7}}) {
    std::vector<int> aFam = c.Ints(data, prim.idx_key, false);
    // The family list sets the number of primitives. If both lists are absent the lengths are 0
    // and match; if just one holds values the lengths differ and the check fails.
    c.Len(prim.data_key, c.Floats(data, prim.data_key, false).size(), static_cast<long long>(prim.floats) * aFam.size(),
          std::to_string(prim.floats) + " per primitive");
    for (int f : aFam)
      if (f < 0 || (family_cnt >= 0 && f >= family_cnt))
        c.Fail("prim", std::string(prim.idx_key) + " holds " + std::to_string(f) + ", not a family");
  }
  // Boxes are handled apart from the loop above because their records mix types, which neither
  // Ints nor Floats would check: Ints stops at the first float, and Floats converts an int without
  // notice.
  std::vector<int> aBoxFam = c.Ints(data, "prim_box_family_idx_array", false);
  if (const qel_CUtilSnkEntry* box = c.Find(data, "prim_box_center_quad_locextend_array", false)) {
    c.Len("prim_box_center_quad_locextend_array", box->value_array.size(), 11ll * aBoxFam.size(), "11 per box");
    for (size_t i = 0; i < box->value_array.size(); ++i)
      if ((i % 11 == 0) != (box->value_array[i].type == qel_CUtilSnkValue::INT))
        c.Fail("prim", "prim_box_center_quad_locextend_array[" + std::to_string(i) + "] has the wrong type");
  } else if (!aBoxFam.empty()) {
    c.Fail("prim", "prim_box_family_idx_array without prim_box_center_quad_locextend_array");
  }
  for (int f : aBoxFam)
    if (f < 0 || (family_cnt >= 0 && f >= family_cnt))
      c.Fail("prim", "prim_box_family_idx_array holds " + std::to_string(f) + ", not a family");
}

// The model file a variant file "<stem>$K<suffix>" belongs to; empty when the name has
// no such "$K".
std::string ModelPathOfVariant(const std::string& path) {
  std::string stem = GetWithoutSuffix(path.c_str()).GetStd();
  // The last "$" counts, so a stem "a$b$3" belongs to model "a$b". A stem that ends in "$" or has
  // anything but digits after it is not a variant name.
  size_t dollar = stem.find_last_of('$');
  if (dollar == std::string::npos || dollar + 1 == stem.size() ||
      stem.find_first_not_of("0123456789", dollar + 1) != std::string::npos)
    return std::string();
  return stem.substr(0, dollar) + GetSuffix(path.c_str()).GetStd();
}

// K is a variant index below cnt, written as the prepare tool writes it
bool IsVariantIdx(const std::string& k, int cnt) {
  // The tool writes index 3 as "3", so "03" names no variant. A lone "0" is a proper index.
  if (k.size() > 1 && k[0] == '0') return false;
  std::string max = std::to_string(cnt);
  // Comparing the digits as text avoids overflow however long the name is. For cnt 12, "9" is
  // shorter and passes, "11" sorts below "12" and passes, and "12" and "100" fail. This needs k to
  // be non-empty and all digits, which the caller ensures.
  return k.size() < max.size() || (k.size() == max.size() && k < max);
}

// Regular files "<stem>$K<suffix>" beside the model, K decimal and not one of its
// variant_cnt indices, as paths spelt like the model's, sorted.
std::vector<std::string> FindStaleVariants(const std::string& stem, const std::string& suffix, int variant_cnt,
                                           std::error_code& ec) {
  namespace fs = std::filesystem;
  std::vector<std::string> aStale;
  size_t slash = stem.find_last_of('/');
  // The directory keeps its trailing slash and stays empty for a bare file name, so the paths put
  // together below look like the model path the user gave, without a "./" in front.
  std::string dir = slash == std::string::npos ? std::string() : stem.substr(0, slash + 1);
  std::string prefix = (slash == std::string::npos ? stem : stem.substr(slash + 1)) + "$";
  fs::directory_iterator it(dir.empty() ? fs::path(".") : fs::path(dir), ec);
  // An error while listing ends the loop and stays in ec; the names found so far are still
  // returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The size test demands at least one character between prefix and suffix, and keeps the two
    // from overlapping in a short name.
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string k = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (k.find_first_not_of("0123456789") != std::string::npos || IsVariantIdx(k, variant_cnt)) continue;
    // A separate error code, so that an entry whose type cannot be determined is merely skipped.
    // Using ec here would end the whole listing.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) aStale.push_back(dir + name);
  }
  // Directory order is unspecified, so sorting keeps the output the same from run to run. The
  // order is textual: "$10" comes before "$2".
  std::sort(aStale.begin(), aStale.end());
  return aStale;
}

// Warns about each stale variant file beside the model.
void WarnStaleVariants(qel_CToolChunkStdErr& reporter, const std::string& model_path, int variant_cnt) {
  std::string stem = GetWithoutSuffix(model_path.c_str()).GetStd();
  std::string suffix = GetSuffix(model_path.c_str()).GetStd();
  std::error_code ec;
  std::vector<std::string> aStale = FindStaleVariants(stem, suffix, variant_cnt, ec);
  // A failed listing is only a warning, and stale files found before the error are still listed.
  // Neither kind of warning adds to the failure count or changes the exit code.
  if (ec)
    reporter.Warn(qel_CUtilMsg("tool/chunk/tool_chunk_validate.list_dir",
                               "Cannot look for stale variant files beside the model: [1].",
                               {qel_CUtilStr(model_path.c_str()), qel_CUtilStr(ec.message().c_str())}));
  for (const std::string& path : aStale)
    reporter.Warn(qel_CUtilMsg(
        "tool/chunk/tool_chunk_validate.stale_variant", "Stale variant file: the model has [1].",
        {qel_CUtilStr(path.c_str()), qel_CUtilStr(ToolCntText(variant_cnt, "variant", "variants").c_str())}));
}

// The one line for a variant or source file given as the model file.
void ReportOtherFile(qel_CToolChunkStdErr& reporter, const std::string& path, const std::string& format) {
  if (format == kSourceFormat) {
    reporter.Evaluate(qel_MSG_FATAL, qel_CUtilMsg("tool/chunk/tool_chunk_validate.source_file",
                                                  "This is a source model file: validate the runtime model file that "
                                                  "trelvox-prepare writes from it instead.",
                                                  {qel_CUtilStr(path.c_str())}));
    return;
  }
  // The name of the variant file gives the model's name if it has the "$K" form; a renamed variant
  // file gets the message without a name.
  std::string model = ModelPathOfVariant(path);
  reporter.Evaluate(qel_MSG_FATAL,
                    model.empty() ? qel_CUtilMsg("tool/chunk/tool_chunk_validate.variant_file",
                                                 "This is a variant file: validate the model file it belongs to "
                                                 "instead.",
                                                 {qel_CUtilStr(path.c_str())})
                                  : qel_CUtilMsg("tool/chunk/tool_chunk_validate.variant_file",
                                                 "This is a variant file: validate its model file \"[1]\" instead.",
                                                 {qel_CUtilStr(path.c_str()), qel_CUtilStr(model.c_str())}));
}

}  // namespace

// Returns 0 when all files are valid, 1 when checks failed, and 2 when a file could not be read or
// the given file is a variant or source file.
int RunValidate(const char* model_path) {
  qel_CToolChunkStdErr reporter;
  int fail_cnt = 0;
  bool unreadable = false;
  qel_CToolChunkModelInfo info;
  {
    qel_CToolChunkFileCheck check(model_path);
    std::string other;
    qel_CUtilPtr<qel_CUtilSnkChunk> data = ReadData(check, model_path, kModelFormat, unreadable, &other);
    // Stops before any summary line is printed, since nothing was validated.
    if (!other.empty()) {
      ReportOtherFile(reporter, model_path, other);
      return 2;
    }
    if (data) CheckModel(check, data.Get(), info);
    check.Flush();
    fail_cnt += check.GetFailCnt();
  }
  std::string stem = GetWithoutSuffix(model_path).GetStd();
  std::string suffix = GetSuffix(model_path).GetStd();
  // Does not run when variant_cnt is unknown, so a model that cannot be read yields only its own
  // failures. A missing variant file is reported by ReadData, and the loop goes on to the next
  // one.
  for (int i = 0; i < info.variant_cnt; ++i) {
    std::string path = stem + "$" + std::to_string(i) + suffix;
    qel_CToolChunkFileCheck check(path);
    qel_CUtilPtr<qel_CUtilSnkChunk> data = ReadData(check, path, kVariantFormat, unreadable);
    if (data) CheckVariant(check, data.Get(), info);
    check.Flush();
    fail_cnt += check.GetFailCnt();
  }
  // Without a known count no file can be called stale. With a count of 0 the search still runs,
  // and then every numbered variant file beside the model is stale.
  if (info.variant_cnt >= 0) WarnStaleVariants(reporter, model_path, info.variant_cnt);
  int variant_cnt = info.variant_cnt < 0 ? 0 : info.variant_cnt;
  ToolStdOutWrite(std::string(model_path) + ": " +
                  (fail_cnt == 0 ? "valid" : ToolCntText(fail_cnt, "failure", "failures")) + " (model and " +
                  ToolCntText(variant_cnt, "variant file", "variant files") + ")\n");
  // Takes precedence over ordinary failures: a run with one unreadable variant and failures in
  // others returns 2, not 1.
  if (unreadable) return 2;
  return fail_cnt == 0 ? 0 : 1;
}
