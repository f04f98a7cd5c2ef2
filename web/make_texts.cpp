// Writes the web page's texts (texts.js) from the one table of words that the window and the
// command line use, so that all three show the same words. Run by scripts/build-web.sh at build
// time.
//
//   make-texts OUTPUT
#include <cstdio>

#include "frontend/door_state.h"
#include "frontend/outcome.h"
#include "frontend/texts.h"

namespace {

struct Column {
    const char* key; // the page's name for the language (page.js maps navigator.language to it)
    uint16_t langId;
};

// The indices, box kinds and the door's answers that page.js names, taken from the same headers
// as the texts.
struct Index {
    const char* name;
    int value;
};

constexpr Index kIndices[] = {
    {"update", texts::kTextUpdate},
    {"disconnected", texts::kTextStateDisconnected},
    {"noDevice", texts::kTextNoDevice},
    {"caption", texts::kTextBoxCaption},
    {"searching", texts::kTextStateSearching},
    {"preparing", texts::kTextStatePreparing},
    {"pageConnect", texts::kPageConnect},
    {"pageUnsupported", texts::kPageUnsupported},
    {"pageInsecure", texts::kPageInsecure},
    {"pageChoose", texts::kPageChoose},
    {"pageNoneChosen", texts::kPageNoneChosen},
    {"pageRetry", texts::kPageRetry},
    {"pageDoNotUnplug", texts::kPageDoNotUnplug},
    {"pageAbout", texts::kPageAbout},
    {"pageSaveLog", texts::kPageSaveLog},
    {"pageProgress", texts::kPageProgress},
    {"errorBox", outcome::kErrorBox},
    {"warningBox", outcome::kWarningBox},
    {"pressStart", static_cast<int>(frontend::CDoorState::Press::Start)},
    {"pressNoCamera", static_cast<int>(frontend::CDoorState::Press::NoCamera)},
};

constexpr Column kColumns[] = {
    {"en", texts::kLangEnglish},
    {"zh-Hans", texts::kLangSimplifiedChinese},
    {"zh-Hant", texts::kLangTraditionalChinese},
    {"ru", texts::kLangRussian},
};

// A JavaScript string literal in ASCII: whatever server or charset the page comes through, the
// texts arrive as they are.
void WriteString(FILE* out, const char16_t* text) {
    std::fputc('"', out);
    for (const char16_t* p = text; *p; ++p) {
        const unsigned u = *p;
        if (u == '"' || u == '\\')
            std::fprintf(out, "\\%c", static_cast<char>(u));
        else if (u >= 0x20 && u < 0x7F)
            std::fputc(static_cast<int>(u), out);
        else
            std::fprintf(out, "\\u%04x", u);
    }
    std::fputc('"', out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-texts OUTPUT\n");
        return 64;
    }
    FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// Generated from the table of words (frontend/words.cpp); do not edit.\n"
                      "\"use strict\";\nvar KX_TEXTS = {\n");
    for (const Column& column : kColumns) {
        // The language's identifier goes to the engine, which words the causes and the lines.
        std::fprintf(out, "  \"%s\": {\n    langId: %u,\n    table: [\n", column.key,
                     static_cast<unsigned>(column.langId));
        for (int i = 0; i < texts::kTextCount; ++i) {
            std::fputs("      ", out);
            WriteString(out, texts::TextFor(column.langId, i));
            std::fputs(",\n", out);
        }
        std::fputs("    ],\n  },\n", out);
    }
    std::fputs("};\nvar KX_INDEX = {\n", out);
    for (const Index& index : kIndices)
        std::fprintf(out, "  %s: %d,\n", index.name, index.value);
    std::fputs("};\n", out);
    const bool written = std::ferror(out) == 0;
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "make-texts: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
