/*
 * Checks the English, German and Czech string tables, the choice of a language from the
 * environment, and the lookup through the table installed for the whole process. The table tests
 * ask for a language by name or compare two tables, so they run without a fixture. Tests that
 * depend on LC_ALL, LC_MESSAGES or LANG use a fixture that clears all three first and restores
 * them afterwards. That fixture also uninstalls the table, because SetLocalizationTable changes
 * state that would outlive the test.
 */
#include "app/Q3Localization.h"
#include "foundation/Functions.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSString.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

Ref<NSString> S(const char* text) {
    return NSString::stringWithUTF8String(text);
}

std::string textOf(NSDictionary* table, const char* key) {
    // A null result is turned into a visible word, so an absent key shows up as a failed
    // comparison and not as a null dereference.
    auto* text = as<NSString>(table->objectForKey(S(key)));
    return text ? text->stdString() : "(missing)";
}

// Sets the locale variables for one test and puts the old values back.
class LocaleEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            const char* v = getenv(kNames[i]);
            // nullopt keeps "was not set" apart from "was set to empty", which TearDown needs to
            // choose between unsetenv and setenv. The value is copied because getenv's pointer
            // need not stay valid once the environment changes.
            saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
            unsetenv(kNames[i]);
        }
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i) {
            if (saved_[i])
                setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
        SetLocalizationTable(nullptr);
    }
    // SetUp, TearDown and the tests pair these names with values by position, so a test's values
    // array must list LC_ALL, LC_MESSAGES and LANG in this order.
    static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::optional<std::string> saved_[3];
};

TEST(Localization, EveryKeyHasItsTextInEachLanguage) {
    struct Case {
        const char* key;
        const char* en;
        const char* de;
        const char* cs;
    } cases[] = {
        {"error", "Error", "Fehler", "Chyba"},
        {"login", "Login", "Anmelden", "Login"},
        {"noquk", "no user unique ID", "Kein Benützerschlüssel gefunden",
         "Nenalezen uživatelský klíč"},
        {"validation_notempty", "Field '%s' must not be empty.",
         "Das Eingabefeld '%s' darf nicht leer sein.", "Pole '%s' nesmí být prázdné."},
        {"cannotfindlayoutpdf",
         "No layout scheme found for this form. Please use the report designer to create one.",
         "Kein Layout-Schema gefunden. Erstellen Sie bitte eins mit dem Report-Designer.",
         "Nenalezeno schéma pro layout."},
        {"removing", "Removing", "Entfernen", "Ostranit"},
        {"m_Quit", "Quit", "Beenden", "Konec"},
    };
    Ref<NSMutableDictionary> en = Q3Localization::localizedStringsForLanguage(S("en"));
    Ref<NSMutableDictionary> de = Q3Localization::localizedStringsForLanguage(S("de"));
    Ref<NSMutableDictionary> cs = Q3Localization::localizedStringsForLanguage(S("cs"));
    for (const Case& c : cases) {
        EXPECT_EQ(textOf(en, c.key), c.en) << c.key;
        EXPECT_EQ(textOf(de, c.key), c.de) << c.key;
        EXPECT_EQ(textOf(cs, c.key), c.cs) << c.key;
    }
    // The three tables hold exactly the same keys.
    Ref<NSMutableArray> keys = Q3Localization::keys();
    // A number kept by hand: adding or removing a key means changing it here. Equal counts,
    // together with finding each listed key below, also rule out extra keys in a table, as long as
    // keys() lists none twice.
    EXPECT_EQ(keys->count(), 66u);
    for (NSDictionary* table : {en.get(), de.get(), cs.get()}) {
        EXPECT_EQ(table->count(), keys->count());
        for (NSObject* key : *keys)
            EXPECT_TRUE(table->objectForKey(key)) << key->description()->UTF8String();
    }
    // An unknown language falls back to English.
    EXPECT_TRUE(Q3Localization::localizedStringsForLanguage(S("fr"))->isEqual(en));
}

TEST(Localization, EachCallBuildsAFreshTable) {
    Ref<Q3Localization> l = Q3Localization::localization();
    Ref<NSMutableDictionary> a = l->localizedStrings();
    Ref<NSMutableDictionary> b = l->localizedStrings();
    EXPECT_NE(a.get(), b.get());
    // Different pointers alone would not show that the contents are separate, so one table is
    // changed and the other is asked for the same key.
    a->removeObjectForKey(S("error"));
    EXPECT_TRUE(b->objectForKey(S("error")));
}

TEST_F(LocaleEnvironment, LanguageFollowsTheFirstSetLocaleVariable) {
    // The first non-empty variable decides, even when its language has no table: "C" in LC_ALL
    // gives English although LANG says de_DE. The part after the language does not matter, so
    // de_AT, de_CH and de_DE.UTF-8 all give "de".
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* language;
        const char* error;
    } cases[] = {
        {nullptr, nullptr, nullptr, "en", "Error"},
        {nullptr, nullptr, "de_DE.UTF-8", "de", "Fehler"},
        {nullptr, nullptr, "cs_CZ.UTF-8", "cs", "Chyba"},
        {nullptr, "cs_CZ", "de_DE", "cs", "Chyba"},
        {"de_AT", "cs_CZ", "en_US", "de", "Fehler"},
        {"", "", "de_CH", "de", "Fehler"}, // empty values do not count
        {"C", nullptr, "de_DE", "en", "Error"},
        {nullptr, nullptr, "fr_FR.UTF-8", "en", "Error"},
    };
    for (const Case& c : cases) {
        const char* values[3] = {c.lcAll, c.lcMessages, c.lang};
        // Each round sets or unsets all three variables, so no value of the previous case remains.
        for (int i = 0; i < 3; ++i) {
            if (values[i])
                setenv(kNames[i], values[i], 1);
            else
                unsetenv(kNames[i]);
        }
        // For fr_FR the answer is already "en" here: the fallback is part of choosing the
        // language, not just of building the table.
        EXPECT_EQ(Q3Localization::preferredLanguage()->stdString(), c.language) << c.lang;
        EXPECT_EQ(textOf(Q3Localization::localization()->localizedStrings(), "error"), c.error)
            << c.lang;
    }
}

TEST_F(LocaleEnvironment, InstalledTableAnswersLocalizedString) {
    setenv("LANG", "en_GB.UTF-8", 1);
    EXPECT_EQ(LocalizedString("error")->stdString(), "[error]"); // nothing installed yet
    SetLocalizationTable(Q3Localization::localization()->localizedStrings());
    EXPECT_EQ(LocalizedString("error")->stdString(), "Error");
    // A key the installed table lacks comes back in brackets, just as it does with no table at
    // all, so the caller still has a text to show.
    EXPECT_EQ(LocalizedString("thisisnotakey")->stdString(), "[thisisnotakey]");
    // The looked-up text itself serves as the format, so its %s has to agree with the C string
    // passed here in whichever language is installed.
    Ref<NSString> sentence =
        NSString::stringWithFormat(LocalizedString("validation_notempty")->UTF8String(), "Name");
    EXPECT_EQ(sentence->stdString(), "Field 'Name' must not be empty.");
}

} // namespace
