# Writes a C++ source that holds the bytes of IN as the array NAME (and NAME##Size).
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "#include <cstdint>\nextern const uint8_t ${NAME}[] = {${bytes}};\nextern const uint32_t ${NAME}Size = ${size};\n")
