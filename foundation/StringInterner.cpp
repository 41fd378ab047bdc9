#include "foundation/StringInterner.h"

Ref<NSString> StringInterner::intern(std::string_view text) {
    Ref<NSString>& slot = slots_[NSString::hashBytes(text) % slots_.size()];
    if (slot && slot->view() == text) return slot;
    slot = NSString::stringWithStdString(std::string(text));
    return slot;
}
