#include "foundation/StringInterner.h"

Ref<NSString> StringInterner::intern(std::string_view text) {
    auto it = table_.find(text);
    if (it != table_.end()) return it->second;
    Ref<NSString> s = NSString::stringWithStdString(std::string(text));
    if (table_.size() < kMaxEntries) table_.emplace(s->view(), s);
    return s;
}
