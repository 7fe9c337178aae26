# Trelvox package: the imported tools Trelvox::trelvox-prepare, Trelvox::trelvox-chunk,
# Trelvox::trelvox-import (where built) and the build steps trelvox_import and trelvox_prepare.
include(${CMAKE_CURRENT_LIST_DIR}/TrelvoxTargets.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/TrelvoxFunctions.cmake)
