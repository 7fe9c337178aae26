# The example's consumer: concatenates the manifests into one index of every runtime file.
#   cmake -DOUTPUT=... -DMANIFESTS=a.manifest;b.manifest -P pack.cmake
set(text "")
foreach(m IN LISTS MANIFESTS)
  file(READ "${m}" part)
  string(APPEND text "${part}")
endforeach()
file(WRITE "${OUTPUT}" "${text}")
