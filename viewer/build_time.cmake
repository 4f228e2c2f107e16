# Writes the viewer's build-time source (OUT): called by the build whenever
# the program's code changed.
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUT} "#include \"viewer/build_time.h\"\n\nnamespace vornviewer {\nconst char* const build_time = \"${now}\";\n}  // namespace vornviewer\n")
