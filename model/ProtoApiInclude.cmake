# Run as `cmake -DHEADER=<file.pb.h> -P ProtoApiInclude.cmake` after protoc: the
# generated header names ORV_MODEL_API on every class, so it must bring in the
# macro's definition itself; then it compiles the same inside and outside the build.
file(READ "${HEADER}" text)
set(line "#include \"orv_model_api.h\"\n")
string(FIND "${text}" "${line}" found)
if(found EQUAL -1)
  file(WRITE "${HEADER}" "${line}${text}")
endif()
