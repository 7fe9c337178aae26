// The prepare tool's captured report lines, grouped for the report page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Report levels the page lists, most severe first.
enum class qel_EToolChunkReportMsgLevel { FATAL, ERROR, WARNING };

// The lines of one level that share a code, or, for lines without one, a folded text.
struct qel_SToolChunkReportMsgGroup {
  qel_EToolChunkReportMsgLevel level = qel_EToolChunkReportMsgLevel::ERROR;
  std::string code;    // the code in the line's closing brackets; empty when grouped by text
  std::string folded;  // the text with numbers and quoted names folded (the key when code is empty)
  int64_t cnt = 0;
  std::vector<std::string> first_line_array;  // the first lines as they stand, long ones cut
};

struct qel_SToolChunkReportMsgRun {
  // fatal groups, then errors, then warnings; within a level in order of first appearance
  std::vector<qel_SToolChunkReportMsgGroup> group_array;
  int64_t line_cnt = 0;       // lines of the file
  int64_t ungrouped_cnt = 0;  // error, fatal and warning lines beyond the group limit
  int64_t error_cnt = -1;     // the tool's own count ("Prepare: 2 errors."), -1 when absent
  std::string end;            // "Done." or "Aborted.", empty when the capture has neither
};

// Groups the report lines of text, the prepare tool's standard output. Lines of the
// form "Prepare: error: ...", "Prepare: fatal: ..." and "Prepare: Warning..." are grouped;
// a line's code is the last bracketed word at its end. Other lines are only counted.
// Memory is bounded whatever the text: groups, kept lines and their lengths are capped.
qel_SToolChunkReportMsgRun GroupReportLines(std::string_view text);

// The text with numbers folded to "#" and the insides of quotes to "…".
std::string FoldReportText(std::string_view text);
