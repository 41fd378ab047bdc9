// Q3Localization: produces the table of localised texts that start-up
// installs once with SetLocalizationTable.
//
// Every key has an English, a German and a Czech text. The language follows
// the environment (LC_ALL, else LC_MESSAGES, else LANG: "de..." German,
// "cs..." Czech, anything else English). Stateless; any thread may use it.
#pragma once

#include "foundation/NSMutableDictionary.h"

class Q3Localization : public NSObject {
    QEL_CLASS(Q3Localization, NSObject)
public:
    static Ref<Q3Localization> localization() { return alloc(); }

    // A fresh dictionary of every key with its text in the environment's
    // language.
    Ref<NSMutableDictionary> localizedStrings();
    // The same for "en", "de" or "cs"; any other code gives English.
    static Ref<NSMutableDictionary> localizedStringsForLanguage(NSString* language);
    // "de", "cs" or "en", from the locale variables of the environment.
    static Ref<NSString> preferredLanguage();
    // The keys of the table, in table order.
    static Ref<NSMutableArray> keys();
};
