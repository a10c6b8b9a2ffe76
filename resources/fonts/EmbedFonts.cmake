# Writes a C++ source holding the editor's fonts as constant byte arrays.
#   cmake -DFONT_DIR=<resources/fonts> -DOUT=<file.cpp> -P EmbedFonts.cmake
# Each font becomes pmui::<symbol>[] and pmui::<symbol>Size.

set(fonts
    "FiraSansCondensed-Medium.ttf=kFiraSansCondensedMedium"
    "FiraSansCondensed-SemiBold.ttf=kFiraSansCondensedSemiBold"
    "FiraMono-Medium.ttf=kFiraMonoMedium")

set(text "// Generated from resources/fonts by EmbedFonts.cmake; do not edit.\n#include <cstddef>\n\nnamespace pmui {\n")
foreach(entry IN LISTS fonts)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 file)
    list(GET pair 1 symbol)
    file(READ "${FONT_DIR}/${file}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # One line per 32 bytes keeps the generated file readable and diffable.
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
    string(APPEND text "\nextern const unsigned char ${symbol}[];\nextern const std::size_t ${symbol}Size;\n")
    string(APPEND text "alignas(16) const unsigned char ${symbol}[${size}] = {\n${bytes}\n};\n")
    string(APPEND text "const std::size_t ${symbol}Size = ${size};\n")
endforeach()
string(APPEND text "\n}  // namespace pmui\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
