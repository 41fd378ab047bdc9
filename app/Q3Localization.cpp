/*
 * Picks one of three languages and builds a dictionary from text key to text in that language. The
 * language code comes from the environment or from the caller, is reduced to an enum value by its
 * first two letters, and selects one column of a constant table. Anything unrecognised ends in
 * English, so a lookup of the language cannot fail. No state is kept between calls: the
 * environment is read again and a new dictionary filled each time.
 */
#include "app/Q3Localization.h"

#include "foundation/NSMutableArray.h"
#include "foundation/NSString.h"

#include <cstdlib>
#include <cstring>

// Only the instance method is registered by selector name; the static ones are called directly
// from C++.
QEL_DEFINE_CLASS(Q3Localization, QEL_METHOD("localizedStrings", &Q3Localization::localizedStrings))

namespace {

// One row of the table: a key and its text in three languages. Rows are filled by position, so the
// order of the fields here is the order of the strings in each row, and swapping two fields would
// swap languages without any error. Placeholders must agree in number, type and order across the
// three texts, because one call formats whichever was chosen: "search_count" takes two %d in all
// of them, "import_refused" two %s.
struct Entry {
    // The name under which code asks for the text, such as "bt_save". It is the same in every
    // language and should occur in one row only, since a dictionary holds a single text per key.
    const char* key;
    // Also the text for locales that are neither German nor Czech, so it serves as the fallback.
    const char* english;
    const char* german;
    const char* czech;
};

// Texts are UTF-8; "%s" takes the label of a field.
constexpr Entry kTable[] = {
    {"error", "Error", "Fehler", "Chyba"},
    {"login", "Login", "Anmelden", "Login"},
    {"alreadyrunning",
     "An instance of this application is already running in the same working directory.",
     "Eine Instanz der Anwendung läuft noch.", "Instance této aplikace již běží."},
    {"noquk", "no user unique ID", "Kein Benützerschlüssel gefunden", "Nenalezen uživatelský klíč"},
    {"noqukfound", "No user key has been found.", "Kein Benützerschlüssel gefunden.",
     "Nenalezen uživatelský klíč."},
    {"bt_new", "New", "Neu", "Nový"},
    {"bt_save", "Save", "Speichern", "Uložit"},
    {"bt_remove", "Remove", "Entfernen", "Odstranit"},
    {"validation_notempty", "Field '%s' must not be empty.",
     "Das Eingabefeld '%s' darf nicht leer sein.", "Pole '%s' nesmí být prázdné."},
    {"validation_error", "Validation error", "Validierungsfehler", "Chyba při validaci"},
    {"creator", "Creator", "Erstellt von", "Vytvořil"},
    {"created", "Created", "Erstellt am", "Vytvořeno"},
    {"modifier", "Modifier", "Geändert von", "Změnil"},
    {"modified", "Modified", "Geändert am", "Změneno"},
    {"cannotlaunchpdf", "No PDF viewer found.", "Kein PDF-Viewer gefunden.",
     "Nenalezen prohlížeč PDF."},
    {"cannotfindlayoutpdf",
     "No layout scheme found for this form. Please use the report designer to create one.",
     "Kein Layout-Schema gefunden. Erstellen Sie bitte eins mit dem Report-Designer.",
     "Nenalezeno schéma pro layout."},
    {"unknownsheet", "Unknown sheet. Ignore delta?", "Unbekannte Tabelle. Delta ignorieren?",
     "Neznámá tabulka. Ignorovat deltu?"},
    {"nouserrow_error", "No match between user key and database.", "Falscher Benützerschlüssel.",
     "Nesprávný uživatelský klíč."},
    {"changedmeanwhile", "Changed meanwhile", "Inzwischen geändert", "Mezitím změněno"},
    {"changedmeanwhile_text",
     "Another user changed %s while you edited this record. OK keeps your values; Cancel takes "
     "the values that arrived.",
     "Ein anderer Benützer hat %s geändert, während Sie den Eintrag bearbeitet haben. OK behält "
     "Ihre Werte; Abbrechen übernimmt die angekommenen.",
     "Jiný uživatel změnil %s, zatímco jste záznam upravovali. OK ponechá vaše hodnoty; Zrušit "
     "převezme hodnoty, které přišly."},
    {"removing", "Removing", "Entfernen", "Ostranit"},
    {"areyousure", "Are you sure?", "Wirklich durchführen?", "Opravdu provést?"},
    {"m_File", "File", "Datei", "Soubor"},
    {"m_Quit", "Quit", "Beenden", "Konec"},
    {"actionright_tooltip", "Only for users with the right '%s' on %s (roles: %s).",
     "Nur für Benutzer mit dem Recht '%s' auf %s (Rollen: %s).",
     "Jen pro uživatele s právem '%s' na %s (role: %s)."},
    {"actionright_noone", "none", "keine", "žádné"},
    {"conflict_other", "%s: \"%s\" (%s, %s)", "%s: \"%s\" (%s, %s)", "%s: \"%s\" (%s, %s)"},
    {"conflict_empty", "(empty)", "(leer)", "(prázdné)"},
    {"bt_usevalue", "Use this value", "Diesen Wert nehmen", "Použít tuto hodnotu"},
    {"bt_keepmine", "Keep mine", "Meinen behalten", "Ponechat můj"},
    {"unsaved", "Unsaved changes", "Ungespeicherte Änderungen", "Neuložené změny"},
    {"unsaved_text", "This record of %s has changes that are not saved. Save them?",
     "Dieser Eintrag von %s hat ungespeicherte Änderungen. Speichern?",
     "Tento záznam v %s má neuložené změny. Uložit je?"},
    {"bt_discard", "Discard", "Verwerfen", "Zahodit"},
    {"bt_cancel", "Cancel", "Abbrechen", "Zrušit"},
    {"tip_new", "Starts a new record (%s)", "Beginnt einen neuen Eintrag (%s)",
     "Začne nový záznam (%s)"},
    {"tip_save", "Saves the record shown (%s)", "Speichert den angezeigten Eintrag (%s)",
     "Uloží zobrazený záznam (%s)"},
    {"tip_remove", "Removes the record shown (%s in the table)",
     "Entfernt den angezeigten Eintrag (%s in der Tabelle)",
     "Odstraní zobrazený záznam (%s v tabulce)"},
    {"m_Record", "Record", "Eintrag", "Záznam"},
    {"saved", "Saved.", "Gespeichert.", "Uloženo."},
    {"search_placeholder", "Find (Ctrl+F)", "Suchen (Strg+F)", "Hledat (Ctrl+F)"},
    {"search_tooltip",
     "Shows only the records that contain every word typed here, in any column. Escape clears.",
     "Zeigt nur die Einträge, die jedes hier getippte Wort in einer Spalte enthalten. Escape "
     "leert das Feld.",
     "Zobrazí jen záznamy, které v některém sloupci obsahují každé zde napsané slovo. Escape "
     "pole vyprázdní."},
    {"search_count", "%d of %d", "%d von %d", "%d z %d"},
    {"removed", "Removed.", "Entfernt.", "Odstraněno."},
    {"select_record_first", "Select a record first.", "Zuerst einen Datensatz auswählen.",
     "Nejprve vyberte záznam."},
    {"conflict_settled", "%s is now \"%s\" for everyone.", "%s ist jetzt für alle \"%s\".",
     "%s je nyní pro všechny \"%s\"."},
    {"exported", "Exported %s records to %s", "%s Einträge nach %s exportiert",
     "Exportováno %s záznamů do %s"},
    {"export_badname",
     "Invalid file name. Give a name without folders, such as contacts; the file goes to export/.",
     "Ungültiger Dateiname. Geben Sie einen Namen ohne Ordner an, etwa contacts; die Datei kommt "
     "nach export/.",
     "Neplatný název souboru. Zadejte název bez složek, například contacts; soubor bude v "
     "export/."},
    {"export_notwritten",
     "Invalid file name: %s cannot be written. Check that the folder export/ exists and can be "
     "written, then try again.",
     "Ungültiger Dateiname: %s kann nicht geschrieben werden. Prüfen Sie, ob der Ordner export/ "
     "existiert und beschreibbar ist, und versuchen Sie es erneut.",
     "Neplatný název souboru: %s nelze zapsat. Zkontrolujte, zda složka export/ existuje a lze do "
     "ní zapisovat, a zkuste to znovu."},
    {"message_from", "Message from %s", "Nachricht von %s", "Zpráva od %s"},
    {"message_arrived", "A new message", "Eine neue Nachricht", "Nová zpráva"},
    {"export_titles", "Column titles in the first line", "Spaltentitel in der ersten Zeile",
     "Názvy sloupců na prvním řádku"},
    {"export_choose", "Choose…", "Wählen…", "Vybrat…"},
    {"export_dialog", "Export CSV", "CSV exportieren", "Export CSV"},
    {"imported", "Imported %s records from %s", "%s Einträge aus %s importiert",
     "Importováno %s záznamů z %s"},
    {"import_badname",
     "Invalid file name. Give a name without folders, such as contacts; the file is read from "
     "export/.",
     "Ungültiger Dateiname. Geben Sie einen Namen ohne Ordner an, etwa contacts; die Datei wird "
     "aus export/ gelesen.",
     "Neplatný název souboru. Zadejte název bez složek, například contacts; soubor se čte z "
     "export/."},
    {"import_failed", "Nothing was imported from %s: %s", "Aus %s wurde nichts importiert: %s",
     "Z %s nebylo nic importováno: %s"},
    {"import_refused", "%s of %s lines were refused, so nothing was imported:",
     "%s von %s Zeilen wurden abgelehnt, daher wurde nichts importiert:",
     "%s z %s řádků bylo odmítnuto, proto nebylo nic importováno:"},
    {"import_line", "line %s: %s", "Zeile %s: %s", "řádek %s: %s"},
    {"import_more", "… and %s more", "… und %s weitere", "… a dalších %s"},
    {"report_written", "Report written to %s", "Bericht nach %s geschrieben",
     "Sestava zapsána do %s"},
    {"report_at", "The report is at %s; install a PDF viewer (for example evince) to open it.",
     "Der Bericht liegt in %s; installieren Sie einen PDF-Viewer (zum Beispiel evince).",
     "Sestava je v %s; pro otevření nainstalujte prohlížeč PDF (například evince)."},
    {"designer_started", "Report designer started with %s", "Report-Designer mit %s gestartet",
     "Návrhář sestav spuštěn s %s"},
    {"nodesigner",
     "The report designer (%s) is not installed. Install it, or edit the layout %s by hand.",
     "Der Report-Designer (%s) ist nicht installiert. Installieren Sie ihn oder bearbeiten Sie "
     "das Layout %s von Hand.",
     "Návrhář sestav (%s) není nainstalován. Nainstalujte jej nebo upravte layout %s ručně."},
    {"key_written", "Key written to %s", "Schlüssel nach %s geschrieben", "Klíč zapsán do %s"},
    {"key_not_written",
     "The key could not be written to %s. Check that the working directory can be written and "
     "try again.",
     "Der Schlüssel konnte nicht nach %s geschrieben werden. Prüfen Sie, ob das Arbeitsverzeichnis "
     "beschreibbar ist, und versuchen Sie es erneut.",
     "Klíč nelze zapsat do %s. Zkontrolujte, zda lze do pracovního adresáře zapisovat, a zkuste "
     "to znovu."},
    {"field_roles_tooltip", "Only the roles %s may change this field.",
     "Nur die Rollen %s dürfen dieses Feld ändern.", "Toto pole mohou měnit jen role %s."},
};

// Size of the whole array divided by the size of one row, worked out at compile time. A new row is
// therefore counted without a change here. It serves as a capacity for the containers below; the
// loops run over the table itself.
constexpr uint32_t kKeyCount = sizeof kTable / sizeof kTable[0];

// A new language needs a value here, a field in Entry with a text in each row, a prefix in
// languageOf, a branch in tableFor and a case in preferredLanguage.
enum class Language { English, German, Czech };

// Compares just the first two letters, so the country and encoding do not matter: "de_AT.UTF-8"
// gives German and "cs_CZ" gives Czech, while "fr_FR" and "C" give English. The comparison is
// case-sensitive, so "DE" counts as English.
Language languageOf(const char* code) {
    // Null stands for no locale set or no language given. It must be caught before strncmp, which
    // may not be given a null pointer.
    if (!code) return Language::English;
    // An empty or one-letter code is no problem for strncmp, which stops at the terminating zero;
    // it simply does not match.
    if (strncmp(code, "de", 2) == 0) return Language::German;
    if (strncmp(code, "cs", 2) == 0) return Language::Czech;
    return Language::English;
}

// The first of LC_ALL, LC_MESSAGES and LANG that is set and not empty.
const char* localeOfEnvironment() {
    // The order is the precedence that POSIX gives these variables. The search ends at the first
    // one with a value, even if its language has no column: LC_ALL=C together with
    // LANG=de_DE.UTF-8 gives English.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // The pointer belongs to the environment and may become invalid when the variable is
        // changed. The callers here pass it straight to languageOf and do not keep it.
        const char* value = getenv(name);
        // A variable set to the empty string counts as unset, so LC_ALL= with LANG=cs_CZ.UTF-8
        // still gives Czech.
        if (value && *value) return value;
    }
    // languageOf turns this null into English.
    return nullptr;
}

// Makes a new dictionary on each call, so a caller may change the one it gets without altering
// another caller's texts.
Ref<NSMutableDictionary> tableFor(Language language) {
    // One bucket per key: every shown text is looked up here.
    Ref<NSMutableDictionary> table = NSDictionary::dictionaryWithCapacity(kKeyCount);
    for (const Entry& e : kTable) {
        // English is the last branch, so a language added to the enum but forgotten here would
        // show English texts.
        const char* text = language == Language::German  ? e.german
                           : language == Language::Czech ? e.czech
                                                         : e.english;
        // The German and Czech texts contain letters outside ASCII, so the strings must be decoded
        // as UTF-8.
        table->setObject_forKey(NSString::stringWithUTF8String(text),
                                NSString::stringWithUTF8String(e.key));
    }
    return table;
}

} // namespace

// The environment is consulted at the time of the call; a dictionary returned earlier does not
// follow a later change of the variables.
Ref<NSMutableDictionary> Q3Localization::localizedStrings() {
    return tableFor(languageOf(localeOfEnvironment()));
}

// Null is passed on as null and gives English. Since only the prefix counts, a whole locale name
// such as "cs_CZ.UTF-8" works as well as "cs".
Ref<NSMutableDictionary> Q3Localization::localizedStringsForLanguage(NSString* language) {
    return tableFor(languageOf(language ? language->UTF8String() : nullptr));
}

// Reduces the locale to a plain code: LANG=de_CH.UTF-8 gives "de". Passing the result to
// localizedStringsForLanguage yields the same texts as localizedStrings, as long as the
// environment stays the same.
Ref<NSString> Q3Localization::preferredLanguage() {
    // There is no default case, so that a compiler with switch warnings on can point out a
    // language that was added but not handled.
    switch (languageOf(localeOfEnvironment())) {
    case Language::German:
        return NSString::stringWithUTF8String("de");
    case Language::Czech:
        return NSString::stringWithUTF8String("cs");
    case Language::English:
        break;
    }
    return NSString::stringWithUTF8String("en");
}

// Reads the table rather than a dictionary, which is what preserves the order of the rows. The
// array is new on each call.
Ref<NSMutableArray> Q3Localization::keys() {
    Ref<NSMutableArray> keys = NSMutableArray::arrayWithCapacity(kKeyCount);
    for (const Entry& e : kTable)
        keys->addObject(NSString::stringWithUTF8String(e.key));
    return keys;
}
