// fwpack: writes a ".fw" firmware package (tests/support/FwPackageBuilder.h).
//
//   fwpack OUT.fw [--product TEXT] [--intro TEXT[,length=N][,blocklen=N]]...
//                 [--chip KEY=VALUE[,KEY=VALUE]...]... [--flip OFFSET]... [--crc VALUE]
//
// Blocks are written in the order given. Chip keys: board, boardIndex, code
// (chip type code: 0 class 2, 1 class 1, 2 class 3), index, compat, type,
// major, minor, ext, svn, blocktype, size (pattern bytes) or file (image
// bytes), and the faults length (data length field) and blocklen. Numbers
// may be decimal or 0x-prefixed hex. Prints the package size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/FwPackageBuilder.h"

namespace {

// Base 0 lets the prefix choose the base: 0x10 is 16, 10 is ten and 010 is octal 8. stoull stops
// at the first character it cannot use, so the length check turns "12x" into an error instead of
// 12. Empty text and overflow throw from stoull itself; main catches both as std::exception.
uint64_t number(const std::string& text) {
    size_t used = 0;
    const uint64_t v = std::stoull(text, &used, 0);
    if (used != text.size()) throw std::invalid_argument(text);
    return v;
}

// Splits at each comma, then at the first '=' of an item: "board=0xF0,size=16" gives {board, 0xF0}
// and {size, 16}. A value may therefore hold '=' but no comma. An empty list gives no pairs; an
// empty item between two commas throws.
std::vector<std::pair<std::string, std::string>> keyValues(const std::string& list) {
    std::vector<std::pair<std::string, std::string>> out;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos) throw std::invalid_argument("expected KEY=VALUE: " + item);
        out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    return out;
}

// Keys that are not given keep the defaults of FwChipImage, and a key given twice takes its last
// value.
zelvotest::FwChipImage chipOf(const std::string& list) {
    zelvotest::FwChipImage c;
    for (const auto& [key, value] : keyValues(list)) {
        // Handled ahead of number(), which would throw on a path.
        if (key == "file") {
            std::ifstream in(value, std::ios::binary);
            if (!in) throw std::invalid_argument("cannot read " + value);
            c.data.assign(std::istreambuf_iterator<char>(in), {});
            continue;
        }
        const uint64_t v = number(value);
        if (key == "board") c.boardType = uint8_t(v);
        else if (key == "boardIndex") c.boardIndex = uint8_t(v);
        else if (key == "code") c.chipTypeCode = uint8_t(v);
        else if (key == "index") c.chipIdx = uint8_t(v);
        else if (key == "compat") c.compatibility = uint8_t(v);
        else if (key == "type") c.imageType = uint8_t(v);
        else if (key == "major") c.versionMajor = uint16_t(v);
        else if (key == "minor") c.versionMinor = uint16_t(v);
        else if (key == "ext") c.ext = uint16_t(v);
        else if (key == "svn") c.svn = uint16_t(v);
        else if (key == "blocktype") c.blockType = uint8_t(v);
        else if (key == "size") c.patternSize = v;
        else if (key == "length") c.dataLengthField = uint32_t(v);
        else if (key == "blocklen") c.blockLengthField = uint32_t(v);
        else throw std::invalid_argument("unknown chip key " + key);
    }
    return c;
}

// The text may hold commas itself, so it ends only at ",length=" or, without that, at
// ",blocklen=". "Hi, all,length=4,blocklen=9" gives the text "Hi, all" and the fields 4 and 9.
// length has to come before blocklen, as in the usage text.
zelvotest::FwIntroduce introOf(const std::string& list) {
    zelvotest::FwIntroduce intro;
    const size_t comma = list.find(",length=") != std::string::npos ? list.find(",length=") : list.find(",blocklen=");
    // Without a field, comma is npos and substr takes the whole argument as text.
    intro.text = list.substr(0, comma);
    if (comma != std::string::npos) {
        for (const auto& [key, value] : keyValues(list.substr(comma + 1))) {
            if (key == "length") intro.textLengthField = uint32_t(number(value));
            else if (key == "blocklen") intro.blockLengthField = uint32_t(number(value));
            else throw std::invalid_argument("unknown introduce key " + key);
        }
    }
    return intro;
}

// Returns the exit code, so main can print and leave in one statement. Code 2 stands for a bad
// command line, 1 for an output that cannot be written.
int usage() {
    std::fprintf(stderr,
                 "usage: fwpack OUT.fw [--product TEXT] [--intro TEXT[,length=N][,blocklen=N]]...\n"
                 "              [--chip board=0xF0,code=1,index=0,compat=1,size=N|file=PATH,...]...\n"
                 "              [--flip OFFSET]... [--crc VALUE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The output path has to come first; an option in its place is refused.
    if (argc < 2 || argv[1][0] == '-') return usage();
    zelvotest::FwPackageBuilder builder;
    try {
        for (int i = 2; i < argc; ++i) {
            const std::string option = argv[i];
            // Each option takes a value, so one at the end of the line is an error whatever its
            // name.
            if (i + 1 >= argc) return usage();
            const std::string value = argv[++i];
            if (option == "--product") builder.product(value);
            else if (option == "--intro") builder.introduce(introOf(value));
            else if (option == "--chip") builder.chip(chipOf(value));
            else if (option == "--flip") builder.flipByte(number(value));
            else if (option == "--crc") builder.crc(uint32_t(number(value)));
            else return usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fwpack: %s\n", e.what());
        return 2;
    }
    // Reached only when every option was parsed, so a bad argument leaves an existing output file
    // as it was.
    if (!builder.writeTo(argv[1])) {
        std::fprintf(stderr, "fwpack: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: %llu bytes\n", argv[1], static_cast<unsigned long long>(builder.size()));
    return 0;
}
