#include "foundation/StringInterner.h"

Ref<NSString> StringInterner::intern(std::string_view text) {
    uint32_t hash = NSString::hashBytes(text);
    Slot& slot = slots_[hash % slots_.size()];
    if (slot.string && slot.hash == hash && slot.string->view() == text) return slot.string;
    slot.hash = hash;
    slot.string = NSString::stringWithStdString(std::string(text));
    return slot.string;
}
