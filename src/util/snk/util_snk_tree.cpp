// Chunk files: the whole stream as a tree, and a tree written back to a writer.
#include "util/snk/util_snk_internal.h"

namespace {

// Fills the chunk with the entries of the reader's current level; every value keeps
// the place the reader gave for it. Nesting is bounded by the reader.
void ReadLevel(qel_CUtilSnkSeqRead* read, qel_CUtilSnkChunk* chunk) {
  while (read->GetRestEntryCnt() > 0) {
    // The reference stays valid during the recursion below, which appends to the child's
    // entry_array and not to this one.
    qel_CUtilSnkEntry& entry = chunk->entry_array.emplace_back();
    // Taken before ReadKey moves the reader on, so it is the place of the key; the values below do
    // the same.
    entry.place = read->GetPlace();
    entry.key = read->ReadKey();
    for (;;) {
      qel_CUtilSnkValue v;
      // Ints are tested before floats, as in GetRestFloatOnlyCnt, which reports a float only when
      // no int is next.
      if (read->GetRestIntCnt() > 0) {
        v.type = qel_CUtilSnkValue::INT;
        v.place = read->GetPlace();
        v.i = read->ReadInt();
      } else if (read->GetRestFloatCnt() > 0) {
        v.type = qel_CUtilSnkValue::FLOAT;
        v.place = read->GetPlace();
        v.f = read->ReadFloat();
      } else if (read->GetRestStrCnt() > 0) {
        v.type = qel_CUtilSnkValue::STR;
        v.place = read->GetPlace();
        v.s = read->ReadStr();
      } else if (read->GetRestChunkCnt() > 0) {
        v.type = qel_CUtilSnkValue::CHUNK;
        v.place = read->GetPlace();
        v.chunk = qel_MakePtr<qel_CUtilSnkChunk>();
        v.chunk->place = v.place;
        read->BeginChunk();
        ReadLevel(read, v.chunk.Get());
        read->EndChunk();
      } else {
        // No count is left, so the entry ends; one without values keeps an empty value_array.
        break;
      }
      entry.value_array.push_back(std::move(v));
    }
    read->EndEntry();
  }
}

}  // namespace

qel_CUtilPtr<qel_CUtilSnkChunk> qel_CUtilSnkWork::ReadStreamSimple(qel_CUtilMsgHandler* handler, const char* name,
                                                                   qel_CUtilInStream* stream, bool reserved) {
  qel_CUtilPtr<qel_CUtilSnkSeqRead> read = CreateSeqReadStreamSimple(handler, name, stream, reserved);
  qel_CUtilPtr<qel_CUtilSnkChunk> root = qel_MakePtr<qel_CUtilSnkChunk>();
  // The root has no value of its own to give a place, so it carries the stream's name.
  root->place = qel_SnkNameOf(name, stream);
  ReadLevel(read.Get(), root.Get());
  // The tree is returned only once the reader's Finish has come back without throwing.
  read->Finish();
  return root;
}

// Writes the entries into the writer's current level, without braces for the chunk itself and
// without calling Finish, so the caller can add more and must finish the writer. A null chunk adds
// nothing.
void qel_CUtilSnkWork::WriteChunk(qel_CUtilSnkSeqWrite* write, const qel_CUtilSnkChunk* chunk) {
  if (!chunk) return;
  for (const qel_CUtilSnkEntry& entry : chunk->entry_array) {
    write->BeginEntry(entry.key);
    for (const qel_CUtilSnkValue& v : entry.value_array) {
      switch (v.type) {
        case qel_CUtilSnkValue::INT:
          write->WriteInt(v.i);
          break;
        case qel_CUtilSnkValue::FLOAT:
          write->WriteFloat(v.f);
          break;
        case qel_CUtilSnkValue::STR:
          write->WriteStr(v.s);
          break;
        case qel_CUtilSnkValue::CHUNK:
          write->BeginChunk();
          // A null child returns at once, leaving an empty chunk between the two calls.
          WriteChunk(write, v.chunk.Get());
          write->EndChunk();
          break;
      }
    }
    write->EndEntry();
  }
}
