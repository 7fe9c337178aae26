// Start-up check that the tool and the system library were built for the same target.
#include "util/util_sys.h"

namespace {

// runs before main: a mismatch ends the process there
struct qel_CToolPrepVersionCheck {
  qel_CToolPrepVersionCheck() {
    qel_SysVersionCheckWith("src/tool/prep/tool_prep_versioncheck", "trelvox_c164x12u_fwin32vc7x1debug");
  }
};

const qel_CToolPrepVersionCheck g_VersionCheck;

}  // namespace
