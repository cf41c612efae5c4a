/*
 * Asks fontconfig for the first family name of each installed font, loading the library on the
 * first call. If the library or its configuration cannot be loaded, the list is empty. The names
 * are copied out before the fontconfig objects that own them are released, and the configuration
 * goes last.
 */
#include <fontconfig/fontconfig.h>

#include "core/text.hpp"
#include "platform/fonts.hpp"
#include "core/on_demand.hpp"

namespace quillora::platform {

namespace {

// fontconfig (and FreeType below it), loaded when the font list is first asked for.
struct FontLibrary {
    OnDemandLibrary library{"libfontconfig.so.1"};
    QUILLORA_ON_DEMAND(init_load_config_and_fonts, FcInitLoadConfigAndFonts);
    QUILLORA_ON_DEMAND(config_destroy, FcConfigDestroy);
    QUILLORA_ON_DEMAND(pattern_create, FcPatternCreate);
    QUILLORA_ON_DEMAND(pattern_destroy, FcPatternDestroy);
    QUILLORA_ON_DEMAND(pattern_get_string, FcPatternGetString);
    QUILLORA_ON_DEMAND(object_set_build, FcObjectSetBuild);
    QUILLORA_ON_DEMAND(object_set_destroy, FcObjectSetDestroy);
    QUILLORA_ON_DEMAND(font_list, FcFontList);
    QUILLORA_ON_DEMAND(font_set_destroy, FcFontSetDestroy);
};

}  // namespace

std::vector<std::string> installed_font_families() {
    static const FontLibrary fc;
    if (!fc.library.ok()) return {};
    // A fresh configuration per call, so fonts installed while the program runs are listed.
    FcConfig* config = fc.init_load_config_and_fonts();
    if (!config) return {};
    std::vector<std::string> families;
    FcPattern* pattern = fc.pattern_create();
    // The arguments are variadic and end at a null pointer; the cast makes sure a full pointer is
    // passed and not an integer. The empty pattern above matches every font.
    FcObjectSet* objects = fc.object_set_build(FC_FAMILY, static_cast<char*>(nullptr));
    FcFontSet* fonts = (pattern && objects) ? fc.font_list(config, pattern, objects) : nullptr;
    if (fonts) {
        for (int i = 0; i < fonts->nfont; ++i) {
            FcChar8* family = nullptr;
            // On a match, `family` points into the pattern, which keeps ownership: it is copied
            // here and must not be freed.
            if (fc.pattern_get_string(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family)
                families.emplace_back(trim_unicode_space(sanitize_utf8(reinterpret_cast<const char*>(family))));
        }
        fc.font_set_destroy(fonts);
    }
    if (objects) fc.object_set_destroy(objects);
    if (pattern) fc.pattern_destroy(pattern);
    fc.config_destroy(config);
    return families;
}

}  // namespace quillora::platform
