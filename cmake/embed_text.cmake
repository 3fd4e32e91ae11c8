# Turns a text file into a C++ source that holds its bytes:
#   cmake -DINPUT=file.txt -DOUTPUT=file.cpp -DSYMBOL=kName -DNAMESPACE=ns -P embed_text.cmake
# defines `extern const unsigned char kName[]` and `extern const std::size_t kName_size` in namespace ns.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace ${NAMESPACE} {\n"
  "extern const unsigned char ${SYMBOL}[] = {${bytes}0x00};\n"
  "extern const std::size_t ${SYMBOL}_size = ${size};\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
