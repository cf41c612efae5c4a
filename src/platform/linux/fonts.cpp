#include <fontconfig/fontconfig.h>

#include "core/text.hpp"
#include "platform/fonts.hpp"

namespace quillora::platform {

std::vector<std::string> installed_font_families() {
    // A fresh configuration per call, so fonts installed while the program runs are listed.
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return {};
    std::vector<std::string> families;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, static_cast<char*>(nullptr));
    FcFontSet* fonts = (pattern && objects) ? FcFontList(config, pattern, objects) : nullptr;
    if (fonts) {
        for (int i = 0; i < fonts->nfont; ++i) {
            FcChar8* family = nullptr;
            if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family)
                families.emplace_back(trim_unicode_space(sanitize_utf8(reinterpret_cast<const char*>(family))));
        }
        FcFontSetDestroy(fonts);
    }
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return families;
}

}  // namespace quillora::platform
